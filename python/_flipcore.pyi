"""The Reversi engine: a depth-limited alpha-beta search whose transposition table
persists, together with the position keys, in an AI data file.

Boards are 8 rows of 8 ints indexed [row][col]: 0 empty, 1 and 2 the two sides.
Values are always seen from side 1, which maximises; side 2 minimises.
"""

from collections.abc import Sequence
from typing import TypedDict, type_check_only

@type_check_only
class _MinimaxResult(TypedDict):
    """What minimax_moves returns; the class exists only for type checkers."""

    moves: list[tuple[int, int]]
    val: float

def init(path: str | bytes | bytearray, /) -> None:
    """Load AI data from file (or generate fresh if missing)"""

def save(path: str | bytes | bytearray, /) -> None:
    """Save AI data to file"""

def minimax_moves(
    board: Sequence[Sequence[int]],
    player: int,
    depth: int,
    alpha: float,
    beta: float,
    /,
) -> _MinimaxResult:
    """Run minimax. Returns {"moves": [(col, row), ...], "val": score}"""
