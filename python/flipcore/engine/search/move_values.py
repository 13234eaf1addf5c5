"""The value of every legal move: each child searched with the full window one
ply shallower, so the values are exact where the root search only bounds
them, and equal values are true ties."""

from __future__ import annotations

from collections.abc import Iterator

from flipcore.game.position import Move, Position
from flipcore.game.rules import legal_moves, play_checked
from flipcore.engine.endgame import EXACT_EMPTIES
from flipcore.engine.limits import SOLVE_SECONDS
from flipcore.engine.search.answers import MoveValue
from flipcore.engine.search.exact import solvable, solved_move_values
from flipcore.engine.search.module_search import Searcher


def each_move_value(
    position: Position,
    depth: int,
    search: Searcher,
    exact_empties: int = EXACT_EMPTIES,
    solve_seconds: float | None = SOLVE_SECONDS,
) -> Iterator[MoveValue]:
    """The legal moves' values in the engine's generation order (row by row),
    one search each; stopping early leaves the rest unsearched. At most
    `exact_empties` empty squares, each move's exact result from the solver
    instead (unless it runs out of `solve_seconds`)."""
    if depth < 1:
        raise ValueError("move values need a depth of at least 1")
    if solvable(position, exact_empties):
        solved = solved_move_values(position, solve_seconds)
        if solved is not None:
            yield from solved
            return
    for move in legal_moves(position):
        yield MoveValue(move, search(play_checked(position, move), depth - 1).value)


def best_first(values: list[MoveValue], to_move: int) -> list[MoveValue]:
    """`values` sorted best first for the side to move (side 1 maximises, side
    2 minimises; a proven result ranks by its margin, beyond every heuristic
    value); equal values keep their order."""
    sign = -1.0 if to_move == 1 else 1.0
    return sorted(values, key=lambda mv: sign * mv.evaluation.sort_key())


def equal_best(values: list[MoveValue], to_move: int) -> list[Move]:
    """The moves whose value is exactly the best for the side to move: each
    value comes from its own full-window search (or is proven), so equal
    values are true ties."""
    ordered = best_first(values, to_move)
    if not ordered:
        return []
    top = ordered[0].evaluation.sort_key()
    return [entry.move for entry in ordered if entry.evaluation.sort_key() == top]
