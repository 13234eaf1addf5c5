"""A game in progress: a position that moves are pushed onto and popped off.

`Position` stays an immutable value (safe to keep, compare and use as a
key); `Board` is the mutable game around it, in the manner of python-chess:
`push(move)` plays a move of the side to move, `push(None)` passes when that
side has no legal move, `pop()` takes the last one back, and `move_stack`
lists what was played, passes as None. `Board.from_record` replays a record,
whose passes are implicit, pushing each pass where it falls.
"""

from __future__ import annotations

from collections.abc import Callable

from flipcore.game.notation import parse_square
from flipcore.game.position import Move, Position, start_position
from flipcore.game.record import format_record, replay_record
from flipcore.game.rules import is_game_over, legal_moves, pass_turn, play, require_position, require_square, winner


class Board:
    """The game from `start` (default: the start position) with its moves."""

    def __init__(self, start: Position | None = None) -> None:
        if start is not None:
            require_position(start)
        self._positions: list[Position] = [start_position() if start is None else start]
        self.move_stack: list[Move | None] = []
        """The moves played so far, oldest first; None for a pass."""

    @classmethod
    def from_record(cls, text: str, start: Position | None = None) -> Board:
        """The board after a record such as "f5d6c3" (passes implicit, pushed
        as None where they fall). Raises RecordError naming the first bad move."""
        game = replay_record(text, start)  # checks every move first
        board = cls(start)
        for move in game.moves:
            board._pass_if_stuck()
            board.push(move)
        board._pass_if_stuck()
        return board

    @property
    def position(self) -> Position:
        """The position now."""
        return self._positions[-1]

    @property
    def start(self) -> Position:
        return self._positions[0]

    @property
    def positions(self) -> tuple[Position, ...]:
        """Every position of the game so far, the start first: one more than
        the moves in `move_stack`."""
        return tuple(self._positions)

    @property
    def to_move(self) -> int:
        return self.position.to_move

    @property
    def legal_moves(self) -> list[Move]:
        return legal_moves(self.position)

    def push(self, move: Move | str | None) -> None:
        """Plays `move` for the side to move, a (col, row) pair or a square's
        name ("d3"), or passes with None or "pass" (allowed only when that
        side has no legal move). ValueError for an illegal move or pass,
        TypeError for something that is not a move."""
        if isinstance(move, str):
            move = None if move.strip().lower() == "pass" else parse_square(move)
        if move is None:
            after = pass_turn(self.position)
        else:
            after = play(self.position, require_square(move))
        self._positions.append(after)
        self.move_stack.append(move)

    def push_square(self, name: str) -> None:
        """Plays the square named `name` ("d3"), or passes for "pass"."""
        self.push(name)

    def pop(self) -> Move | None:
        """Takes back the last move (or pass) and returns it; IndexError when
        nothing has been played."""
        if not self.move_stack:
            raise IndexError("pop from a board with no moves")
        self._positions.pop()
        return self.move_stack.pop()

    def peek(self) -> Move | None:
        """The last move (None for a pass); IndexError when there is none."""
        if not self.move_stack:
            raise IndexError("peek at a board with no moves")
        return self.move_stack[-1]

    def is_game_over(self) -> bool:
        return is_game_over(self.position)

    def winner(self) -> int:
        """1 or 2, or 0 for a draw; ValueError while the game goes on."""
        return winner(self.position)

    def record(self) -> str:
        """The moves as a record, passes left out as records leave them."""
        return format_record(m for m in self.move_stack if m is not None)

    def copy(self) -> Board:
        other = Board(self.start)
        other._positions = list(self._positions)
        other.move_stack = list(self.move_stack)
        return other

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Board):
            return NotImplemented
        return self._positions == other._positions and self.move_stack == other.move_stack

    __hash__ = None  # type: ignore[assignment]  # mutable

    def __str__(self) -> str:
        return str(self.position)

    def __repr__(self) -> str:
        played = f", moves {self.record()!r}" if self.move_stack else ""
        return f"<Board {self.position!r}{played}>"

    def _pass_if_stuck(self) -> None:
        if not self.legal_moves and not self.is_game_over():
            self.push(None)


Chooser = Callable[[Position], Move]
"""Picks a move for the side to move of a position that has one."""


def play_out(board: Board, choose: Chooser) -> Board:
    """Plays the game on `board` to its end and returns the board.

    `choose(position)` is called with the current `Position` (not the board)
    whenever its side to move, `position.to_move` (1 for X, 2 for O), has a
    legal move, and returns one of them, a (col, row) pair; the move is
    checked. A side without a move passes by itself."""
    while not board.is_game_over():
        board.push(choose(board.position) if board.legal_moves else None)
    return board
