"""Checking the module's answers against the rules before anything uses them.

The module answers a position it has stored straight from its table, and a
loaded file can hold any moves and any value for any key. A move off the
board or against the rules (or a missing move where one exists) therefore
means the AI data is damaged; it is reported as `DamagedAiData` naming the
file, rather than failing later, deep inside the game code, on a move that
cannot be played.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from pathlib import Path
from typing import cast

from flipcore.native import rules_native

from flipcore.engine.ai_data_session import DamagedAiData
from flipcore.game.notation import SIDE_LETTERS, board_string, square_name
from flipcore.game.position import Move, Position
from flipcore.game.rules import legal_moves


def checked_moves(position: Position, depth: int, moves: Sequence[object], value: float, source: Path | None) -> list[Move]:
    """The module's `moves` and `value` for `position` searched at `depth`,
    checked: every move a legal square for the side to move, a move whenever
    the side to move has one (from depth 1), none when it has none, and a
    finite value. Raises DamagedAiData naming `source` otherwise.

    A sound answer (the rule) costs one native call and comes back as the
    module's own list; only a damaged one is taken apart move by move, to
    name what is wrong with it."""
    if type(moves) is list and rules_native.answer_fits(
        position._side1, position._side2, position.to_move, moves, depth, value
    ):
        return cast(list[Move], moves)
    legal = legal_moves(position)
    checked: list[Move] = []
    for move in moves:
        if not _is_square(move):
            raise _damaged(source, position, f"answers {move!r}, which is not a square")
        assert isinstance(move, tuple)
        square: Move = (move[0], move[1])
        if square not in legal:
            raise _damaged(source, position, f"answers {square_name(square)}, which is not a legal move")
        checked.append(square)
    if legal and not checked and depth > 0:
        raise _damaged(source, position, "answers no move although there are legal moves")
    if checked and not legal:
        raise _damaged(source, position, "answers a move although there is none")
    if not math.isfinite(value):
        raise _damaged(source, position, f"answers the value {value!r}")
    return checked


def _is_square(move: object) -> bool:
    return (
        isinstance(move, tuple)
        and len(move) == 2
        and all(isinstance(v, int) and not isinstance(v, bool) and 0 <= v < 8 for v in move)
    )


def _damaged(source: Path | None, position: Position, what: str) -> DamagedAiData:
    where = f"the AI data file {source}" if source is not None else "the engine's table"
    message = (
        f"{where} is damaged: it {what} for {SIDE_LETTERS[position.to_move]} to move on "
        f"{board_string(position)}; `python -m flipcore ai-data verify` checks the file"
    )
    return DamagedAiData(source, message)
