"""The value of every legal move: each child searched with the full window one
ply shallower, so the values are exact where the root search only bounds
them, and equal values are true ties."""

from __future__ import annotations

from collections.abc import Iterator

from ..position import Position
from ..rules import legal_moves, play_checked
from .answers import MoveValue
from .module_search import Searcher


def each_move_value(position: Position, depth: int, search: Searcher) -> Iterator[MoveValue]:
    """The legal moves' values in the engine's generation order (row by row),
    one search each; stopping early leaves the rest unsearched."""
    if depth < 1:
        raise ValueError("move values need a depth of at least 1")
    for move in legal_moves(position):
        yield MoveValue(move, search(play_checked(position, move), depth - 1).value)


def best_first(values: list[MoveValue], to_move: int) -> list[MoveValue]:
    """`values` sorted best first for the side to move (side 1 maximises, side
    2 minimises); equal values keep their order."""
    sign = -1.0 if to_move == 1 else 1.0
    return sorted(values, key=lambda mv: sign * mv.value)
