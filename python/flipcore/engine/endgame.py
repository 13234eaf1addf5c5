"""Exact endgame solving: the result of a position under perfect play.

The engine scores a position whose side to move has no move as a finished
game and never passes, which near the end of a real game is often false.
`solve` plays the game out exactly instead, with the real rules: a side
without a move passes, two passes in a row end the game, and the empty
squares of a finished game go to its winner (to neither in a draw). The
search is the package's native solver (`flipcore.native.endgame_solver`), with its own transposition
table, run without the interpreter lock; Ctrl-C stops it.

Margins are final disc differences from X's view (X, side 1, moves first):
+4 means X wins by 4, whoever is to move.
"""

from __future__ import annotations

from dataclasses import dataclass

from flipcore.game.position import Move, Position, empties
from flipcore.game.rules import require_position
from flipcore.native import endgame_solver

EXACT_EMPTIES = 18
"""The most empties the package solves exactly by default. Measured with
bench/bench_endgame.py on one core (AVX2 kernel) on the positions of the best
lines of FFO #40-#49: at 18 empties a solve takes 0.04 s on average and 0.12 s
at most; at 20 empties 0.29 s on average and 0.86 s at most. Two empties more
cost six to seven times as much."""

SolveTimeout = endgame_solver.SolveTimeout
"""Raised when a solve runs out of its time; a subclass of TimeoutError."""


@dataclass(frozen=True, slots=True)
class Solution:
    """The exact result of a position; every margin is from X's view.

    `best` lists every move that reaches `margin` (ties included), row by
    row; it is empty when the side to move must pass or the game is over.
    `pv` is a line of best play to the end of the game, None for a pass.
    `moves` (only when asked for) maps each legal move to its margin.
    """

    to_move: int
    margin: int
    best: list[Move]
    pv: list[Move | None]
    nodes: int
    seconds: float
    moves: dict[Move, int] | None = None


def solve(position: Position, *, seconds: float | None = None, all_moves: bool = False) -> Solution:
    """The exact result of `position` under perfect play.

    Raises SolveTimeout when `seconds` pass first (the time grows about 2.5
    times per empty square; see EXACT_EMPTIES), and KeyboardInterrupt on
    Ctrl-C.
    """
    require_position(position)
    ones = sum(1 << i for i, v in enumerate(position.cells) if v == 1)
    twos = sum(1 << i for i, v in enumerate(position.cells) if v == 2)
    own, opp = (ones, twos) if position.to_move == 1 else (twos, ones)
    try:
        found = endgame_solver.solve(own, opp, seconds=seconds, all_moves=all_moves)
    except SolveTimeout:
        raise SolveTimeout(
            f"no exact result for {empties(position)} empty squares within {seconds:g} s"
        ) from None
    sign = 1 if position.to_move == 1 else -1
    values = found.get("values")
    return Solution(
        to_move=position.to_move,
        margin=sign * found["margin"],
        best=[_move(q) for q in found["best"]],
        pv=[None if q == endgame_solver.PASS else _move(q) for q in found["pv"]],
        nodes=found["nodes"],
        seconds=found["seconds"],
        moves=None if values is None else {_move(q): sign * m for q, m in values.items()},
    )


def _move(square: int) -> Move:
    return square % 8, square // 8
