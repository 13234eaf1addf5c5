"""Exact endgame solver: the final margin under perfect play, with passes, the
empty squares of a finished game to the winner. Boards are 64-bit ints, bit
row * 8 + col for each square; everything is from the side to move's view."""

from typing import NotRequired, TypedDict, type_check_only

PASS: int
"""The square number of a pass in a line of play (64)."""

class SolveTimeout(TimeoutError):
    """The solve ran out of its time."""

@type_check_only
class _Solution(TypedDict):
    margin: int
    best: list[int]
    pv: list[int]
    nodes: int
    seconds: float
    kernel: str
    values: NotRequired[dict[int, int]]

def solve(own: int, opp: int, *, seconds: float | None = None, all_moves: bool = False) -> _Solution:
    """Solve the position with `own` to move; SolveTimeout past `seconds`."""

def kernels() -> list[str]:
    """The solver kernels this processor runs, fastest last."""
