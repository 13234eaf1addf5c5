"""Game records: the squares played, one after the other, as in "f5d6c3d3".

A pass is never written: when the side to move has no legal move, it passes
and the other side plays the next move of the record. Whitespace in a record
is ignored and letters may be in either case; records are written in lower
case.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass

from flipcore.game.notation import parse_square, square_name
from flipcore.game.position import Move, Position, start_position
from flipcore.game.rules import is_game_over, is_legal, play, settle


class RecordError(ValueError):
    """A game record that cannot be replayed; the message names the first bad move."""


def format_record(moves: Iterable[Move]) -> str:
    """The record of a sequence of moves: "f5d6c3"."""
    return "".join(square_name(m) for m in moves)


@dataclass(frozen=True)
class Game:
    """A replayed record: the moves and every position they pass through.

    `positions[0]` is the start and `positions[i + 1]` the position after
    `moves[i]`, with the side to move already switched past any passes, so
    the last position is where the game stands now.
    """

    moves: tuple[Move, ...]
    positions: tuple[Position, ...]

    @property
    def position(self) -> Position:
        return self.positions[-1]


def replay(moves: Iterable[Move], start: Position | None = None) -> Game:
    """Plays `moves` from `start` (default: the start position), passing
    implicitly wherever the side to move has no legal move.

    Raises RecordError naming the first move that is not legal.
    """
    position = settle(start_position() if start is None else start)
    played: list[Move] = []
    positions = [position]
    for number, move in enumerate(moves, start=1):
        try:
            name = square_name(move)
        except ValueError:
            raise RecordError(f"move {number} {move} is not a square") from None
        if is_game_over(position):
            raise RecordError(f"move {number} '{name}' comes after the end of the game")
        if not is_legal(position, move):
            raise RecordError(f"move {number} '{name}' is not legal for side {position.to_move}")
        position = settle(play(position, move))
        played.append(move)
        positions.append(position)
    return Game(tuple(played), tuple(positions))


def parse_record(text: str) -> list[Move]:
    """The moves of a record, checked for form only; RecordError names the first
    chunk of two characters that is not a square."""
    if not isinstance(text, str):
        raise TypeError(f"a record is a str such as 'f5d6c3', not {type(text).__name__}")
    compact = "".join(text.split())
    moves: list[Move] = []
    for i in range(0, len(compact), 2):
        chunk = compact[i : i + 2]
        try:
            moves.append(parse_square(chunk))
        except ValueError:
            raise RecordError(f"move {i // 2 + 1} '{chunk}' is not a square") from None
    return moves


def replay_record(text: str, start: Position | None = None) -> Game:
    """Parses and replays a record: `replay(parse_record(text), start)`."""
    return replay(parse_record(text), start)
