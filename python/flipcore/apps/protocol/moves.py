"""Checking the moves an engine sends against the package's rules."""

from __future__ import annotations

from flipcore.game.notation import square_name
from collections.abc import Sequence

from flipcore.game.position import Move, Position, start_position
from flipcore.game.rules import is_game_over, is_legal, legal_moves, pass_turn, play
from flipcore.apps.protocol.engine_process import EngineError


class IllegalMove(EngineError):
    """The engine played a move the rules do not allow; `position` is where."""

    def __init__(self, message: str, position: Position) -> None:
        super().__init__(message)
        self.position = position


def after_move(position: Position, move: Move | None) -> Position:
    """The position after `move` (None: a pass), or ValueError saying why
    the rules do not allow it."""
    if is_game_over(position):
        raise ValueError("the game is over")
    if move is None:
        if legal_moves(position):
            raise ValueError("a pass while legal moves exist")
        return pass_turn(position)
    if not is_legal(position, move):
        raise ValueError(f"{square_name(move)} is not legal for side {position.to_move}")
    return play(position, move)


def opening_position(opening: Sequence[Move | None]) -> Position:
    """The position after the moves of `opening` (None: a pass), each checked."""
    position = start_position()
    for move in opening:
        position = after_move(position, move)
    return position
