"""Judging the moves of a game at a fixed depth: the best moves, the best
value and the played move's value, with as few searches as give them.

Every legal move's value (`move_values`) answers the same question with one
full-window search per move; judging needs only the best value, the moves
that reach it and the played move's value, and at a fixed depth those are
the same numbers whatever the table holds:

- A position always lies at the same ply below the root of a search (the
  module never passes), so the entries a search stores for a position have
  the depth that any later search from the same root asks for there, and
  the searches of the game's earlier positions (fewer discs) store only
  shallower ones, which a probe ignores. Every entry a search can use is
  thus a true bound at the depth asked, and a search whose value falls
  strictly inside its window gives the position's plain minimax value.
- The played move's child is searched first, one ply shallower: its value
  is the played value. No move is worse for the mover than the best, so the
  root search's window ends just short of the played value on the mover's
  losing side and is open on the other: the best value falls strictly
  inside it (the search is exact) and the search is cheaper than with the
  full window. The root is searched once: an entry of its own bounding it
  would cut a second search's move list short.
- The root's move list starts with a move of the best value, and lists every
  other move of that value too (searched with the window's lower end at the
  best, such a move returns exactly the best), but may list a move that only
  a cut-off bounded there: each later listed move is searched again, with
  the full window one ply shallower, and is a tie only at exactly the best
  value.

Why this order: the played child's search pays for itself, since the root
then finds that move's exact entry and starts with its value as the bound.
Orders that give the same judgements and were measured against it (depth 6,
random and WTHOR games) were no faster: the root first with the full window
(and the played child only when the root does not list it first) costs a
little more; a null window at the played value, widened when the root fails
high, costs the same in total; scouting each root move with a null window
and searching exactly only those that pass it costs the same, and doing so
one ply further down costs much more (the module's own search keeps its
table entries and takes its moves in its own order). Confirming ties with a
null window around the best saves too little to show.

Within the solver's reach the values are the exact results: the solver's
answer for the position gives the best margin and every move reaching it,
and the played move's result is the exact result of the game's next
position, which the solver answers next anyway (one solve serves two rows).
A solve that runs out of time gives way to the engine's search.

At a time budget the depths differ from position to position, deeper stored
entries then answer shallower questions, and the values depend on what was
searched before: that analysis keeps searching every move (see
`judgement_of_values`).
"""

from __future__ import annotations

import math
from collections import OrderedDict
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from flipcore.engine.endgame import Solution, SolveTimeout, solve
from flipcore.engine.limits import SOLVE_SECONDS
from flipcore.engine.search.answers import MoveValue
from flipcore.engine.search.exact import solvable
from flipcore.engine.search.module_search import module_search
from flipcore.engine.search.move_values import best_first, equal_best
from flipcore.game.position import Move, Position, empties
from flipcore.game.record import Game
from flipcore.game.rules import legal_moves, play_checked
from flipcore.game.value_scale import Evaluation

# The games of a collection share their openings: in a year of tournament
# games (WTHOR 2019) a fifth of the positions recur, nearly all within the
# first 24 moves, and are judged once (OpeningJudgements).
OPENING_EMPTIES = 36
# About 650 bytes each: some 20 MB at most.
OPENINGS_KEPT = 30_000


@dataclass(frozen=True)
class Judgement:
    """A played move against the best: `best` every move of exactly the best
    value, row by row; `value` that value and `played` the played move's,
    both from X's view (both proven, or both the engine's heuristic values)."""

    best: list[Move]
    value: Evaluation
    played: Evaluation


def judgement_of_values(values: list[MoveValue], move: Move, to_move: int) -> Judgement:
    """The judgement of `move` from every legal move's value."""
    return Judgement(
        equal_best(values, to_move),
        best_first(values, to_move)[0].evaluation,
        next(v for v in values if v.move == move).evaluation,
    )


class OpeningJudgements:
    """The judgements of opening moves (played with at least OPENING_EMPTIES
    empty squares) made at one depth and solver reach, by position and move,
    the most recently used `capacity` of them: the games of a collection
    share their first moves, and at a fixed depth a judgement depends on
    nothing but the position and the move."""

    def __init__(self, depth: int, exact_empties: int, capacity: int = OPENINGS_KEPT) -> None:
        self.depth = depth
        self.exact_empties = exact_empties
        self._capacity = capacity
        self._kept: OrderedDict[tuple[int, int, int, Move], Judgement] = OrderedDict()

    def __len__(self) -> int:
        return len(self._kept)

    def get(self, key: tuple[int, int, int, Move]) -> Judgement | None:
        found = self._kept.get(key)
        if found is not None:
            self._kept.move_to_end(key)
        return found

    def put(self, key: tuple[int, int, int, Move], judgement: Judgement) -> None:
        self._kept[key] = judgement
        if len(self._kept) > self._capacity:
            self._kept.popitem(last=False)


def judge_game(
    game: Game,
    depth: int,
    exact_empties: int,
    solve_seconds: float | None = SOLVE_SECONDS,
    openings: OpeningJudgements | None = None,
    empty_table: Callable[[], None] | None = None,
) -> Iterator[Judgement]:
    """The judgement of each move of a replayed game, in order, `depth` plies
    deep, or exactly within `exact_empties` empty squares (within
    `solve_seconds` each). The searches share the module's table, which must
    hold no entry from outside the game's searches when the first one starts.
    Opening moves found in `openings` are not searched again (the table then
    lacks their entries) and those searched are added to it. `empty_table`,
    when given, empties the table before each position's searches: the
    judgements stay the same (a position's searches never use the entries
    of the game's other positions, which are of other depths), and the
    searches run a little faster in a small table; the game's table is then
    not whole."""
    if depth < 1:
        raise ValueError("judging a move needs a depth of at least 1")
    if openings is not None and (openings.depth, openings.exact_empties) != (depth, exact_empties):
        raise ValueError("the opening judgements were made at another depth or solver reach")
    # The solve made for the next row's played move: that row's own answer.
    ahead: Solution | None = None
    for index, (position, move) in enumerate(zip(game.positions, game.moves)):
        key = None
        if openings is not None and empties(position) >= OPENING_EMPTIES:
            key = (position._side1, position._side2, position.to_move, move)
            kept = openings.get(key)
            if kept is not None:
                ahead = None
                yield kept
                continue
        judgement = None
        if solvable(position, exact_empties):
            root = ahead if ahead is not None else _solve(position, solve_seconds)
            ahead = None
            if root is not None:
                if move in root.best:
                    judgement = _proven(root, root.margin)
                else:
                    ahead = _solve(game.positions[index + 1], solve_seconds)
                    judgement = None if ahead is None else _proven(root, ahead.margin)
        if judgement is None:
            if empty_table is not None:
                empty_table()
            judgement = _searched(position, move, depth)
        if key is not None and openings is not None:
            openings.put(key, judgement)
        yield judgement


def _solve(position: Position, seconds: float | None) -> Solution | None:
    try:
        return solve(position, seconds=seconds)
    except SolveTimeout:
        return None


def _proven(root: Solution, played: int) -> Judgement:
    return Judgement(list(root.best), Evaluation(None, root.margin), Evaluation(None, played))


def _searched(position: Position, move: Move, depth: int) -> Judgement:
    played = module_search(play_checked(position, move), depth - 1).value
    # No move is worse for the mover than the best, so the root's value lies
    # strictly inside a window that ends just short of the played value on the
    # mover's losing side: open on the other side, the search is exact, and
    # cheaper than with the full window.
    if position.to_move == 1:
        raw = module_search(position, depth, math.nextafter(played, -math.inf), math.inf)
    else:
        raw = module_search(position, depth, -math.inf, math.nextafter(played, math.inf))
    if not raw.moves:
        raise RuntimeError(f"the engine's search of a position with legal moves listed none (value {raw.value})")
    value = raw.value
    ties = {raw.moves[0]}
    for listed in raw.moves[1:]:
        listed_value = played if listed == move else module_search(play_checked(position, listed), depth - 1).value
        if listed_value == value:
            ties.add(listed)
    best = [m for m in legal_moves(position) if m in ties]
    return Judgement(best, Evaluation(value), Evaluation(played))
