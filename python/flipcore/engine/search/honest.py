"""One honest answer at one depth: passes, finished games, verified ties and
the principal variation, around the module's raw search.

Near the end of the game (at most `Context.exact_empties` empty squares) the
answer is the endgame solver's exact one instead (`exact`).

The module has no pass: a side without a legal move is scored as a finished
game. So before asking it, a side that must pass is answered with the
position after the pass, and a finished game with its final score. Its move
list proves only the first move; a later move may be listed because a cut-off
bounded it at the best value, so each one is re-searched with a full window
one ply shallower and kept as a tie only if its value is exactly the best.

Interruption: a worker stops a search by raising an exception out of the
module call. Raised during the root search it loses the depth; raised while
ties or the variation are being worked out it cuts them short and the answer
keeps what was verified (`Answer.cut_short`).
"""

from __future__ import annotations

import random
import time
from collections.abc import Iterator
from dataclasses import dataclass

from flipcore.engine.endgame import EXACT_EMPTIES
from flipcore.engine.limits import SOLVE_SECONDS
from flipcore.engine.search.answers import SearchResult
from flipcore.engine.search.exact import solvable, solved_answer
from flipcore.engine.search.module_search import Raw, Searcher
from flipcore.engine.search.stored import StoredDepths
from flipcore.game.position import Move, Position
from flipcore.game.result import result_of
from flipcore.game.rules import pass_turn, play_checked
from flipcore.native import rules_native

GAME_OVER, MOVES, PASSES = rules_native.GAME_OVER, rules_native.MOVES, rules_native.PASSES

# The principal variation costs at most this fraction of the search it
# explains (but may always spend PV_FLOOR_SECONDS): its steps are nearly all
# answered by the table, so the cap only matters when entries were replaced.
PV_FRACTION = 0.1
PV_FLOOR_SECONDS = 0.02

Interruptions = tuple[type[BaseException], ...]


@dataclass(frozen=True)
class Answer:
    """A depth's answer; `cut_short` when an interruption cut its ties or
    variation short (the answer is still right, only less complete)."""

    result: SearchResult
    cut_short: bool = False


@dataclass(frozen=True)
class Context:
    """How to answer: the searcher, the exceptions that mean "stop now"
    (empty: let every exception through), the seed of the tie choice (None:
    always the module's first move), the memory of deeper answers, and up to
    how many empty squares the solver answers exactly (0: never), within
    `solve_seconds` (None: no limit)."""

    search: Searcher
    interruptions: Interruptions = ()
    seed: int | None = None
    stored: StoredDepths | None = None
    exact_empties: int = EXACT_EMPTIES
    solve_seconds: float | None = SOLVE_SECONDS


def answer(position: Position, depth: int, context: Context, *, verify_ties: bool = True) -> Answer:
    """The honest answer for `position` searched `depth` plies deep."""
    began = time.perf_counter()
    if depth > 0 and not solvable(position, context.exact_empties):
        # The usual case: the module's search first. Only a side without a
        # move (no move listed) needs the rules' word on passes and the end;
        # the module was to be asked about that position all the same.
        raw = context.search(position, depth)
        if not raw.moves:
            state = rules_native.turn(position._side1, position._side2, position.to_move)
            if state == GAME_OVER:
                return _finished(position, depth, context, began, raw)
            if state == PASSES:
                return _passing(position, depth, context, began, verify_ties, searched=True)
    else:
        # rules.turn without its check: the engines checked `position` already.
        state = rules_native.turn(position._side1, position._side2, position.to_move)
        if state == GAME_OVER:
            return _finished(position, depth, context, began)
        if solvable(position, context.exact_empties):
            solved = solved_answer(position, context.solve_seconds, lambda ties: _choose(ties, ties[0], context.seed))
            if solved is not None:
                return Answer(solved)
        if state == PASSES:
            return _passing(position, depth, context, began, verify_ties)
        raw = context.search(position, depth)
    moves, value = raw.moves, raw.value
    stored = None if context.stored is None else context.stored.note(position, depth, value, moves)
    searched = time.perf_counter() - began
    if not moves:  # depth 0: the static evaluation, no move
        return Answer(SearchResult([], value, depth, searched, stored_depth=stored))
    first = moves[0]
    ties: list[Move] = [first]
    pv: list[Move | None] = []
    verified = len(moves) == 1
    try:
        if verify_ties:
            if not verified:
                ties.extend(_verified_ties(position, depth, raw, context))
            verified = True
        best = first if len(ties) == 1 else _choose(ties, first, context.seed)
        pv.append(best)
        if depth > 1:
            allowance = max(PV_FLOOR_SECONDS, PV_FRACTION * searched)
            extend_variation(pv, play_checked(position, best), depth - 1, context, allowance)
        cut_short = False
    except context.interruptions:
        cut_short = True
        # The pick among the ties verified so far: it depends only on the
        # verified set and the seed.
        best = _choose(ties, first, context.seed)
    result = SearchResult._searched(
        moves, value, depth, time.perf_counter() - began, best, ties, pv or [best], stored, verified
    )
    return Answer(result, cut_short)


def _finished(position: Position, depth: int, context: Context, began: float, raw: Raw | None = None) -> Answer:
    # The module scores the finished game; it stores nothing for it. (`raw`:
    # its answer at `depth`, when already asked.)
    if raw is None:
        raw = context.search(position, max(depth, 1))
    exact = result_of(position).margin
    return Answer(SearchResult([], raw.value, depth, time.perf_counter() - began, game_over=True, exact=exact))


def _passing(
    position: Position, depth: int, context: Context, began: float, verify_ties: bool, *, searched: bool = False
) -> Answer:
    # The module's own answer here is the end-of-game score, not used; it is
    # asked all the same (unless `searched` already) so that a checking
    # searcher catches a damaged table entry for this position.
    if not searched:
        context.search(position, depth)
    after = answer(pass_turn(position), depth, context, verify_ties=verify_ties)
    inner = after.result
    result = SearchResult(
        [],
        inner.value,
        depth,
        time.perf_counter() - began,
        pv=[None, *inner.pv],
        passes=True,
        stored_depth=inner.stored_depth,
        exact=inner.exact,
    )
    return Answer(result, after.cut_short)


def _verified_ties(position: Position, depth: int, raw: Raw, context: Context) -> Iterator[Move]:
    """The later listed moves whose child, searched with the full window one
    ply shallower, has exactly the best value; yielded one by one, so that an
    interruption keeps those already verified."""
    for move in raw.moves[1:]:
        if context.search(play_checked(position, move), depth - 1).value == raw.value:
            yield move


def extend_variation(
    line: list[Move | None], current: Position, remaining: int, context: Context, allowance: float
) -> None:
    """Extends `line`, which leads to `current`, by the principal variation:
    at each step the module's proven move of the position searched one ply
    shallower, which the table answers from the search just made. It stops
    after `remaining` moves, at a side without a move (which the module
    scores as the end: the pass is shown as None) or once it has spent
    `allowance` seconds. An interruption leaves the line as far as it got."""
    began = time.perf_counter()
    while remaining > 0 and time.perf_counter() - began < allowance:
        state = rules_native.turn(current._side1, current._side2, current.to_move)
        if state != MOVES:
            if state == PASSES:
                line.append(None)
            break
        moves = context.search(current, remaining).moves
        if not moves:
            break
        line.append(moves[0])
        current = play_checked(current, moves[0])
        remaining -= 1


def _choose(ties: list[Move], first: Move, seed: int | None) -> Move:
    # A fresh generator per answer: the pick depends on the seed and the
    # verified set only, whichever engine or process computes it.
    if seed is None or len(ties) < 2:
        return first
    return random.Random(seed).choice(ties)
