"""One page's game: a line of moves from a start position, and a cursor in it.

The line keeps the moves after the cursor, so undo, redo and jumping to a ply
move the cursor without losing anything; a new move at the cursor replaces
what followed. Values of positions (for the evaluation graph) are kept by
position, so they survive undo, redo and replays of the same moves.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from flipcore.game.notation import board_string, parse_board_string, square_name
from flipcore.game.position import Move, Position, opponent, start_position
from flipcore.game.record import RecordError, format_record, parse_record, replay
from flipcore.game.rules import is_game_over, is_legal, play, settle
from flipcore.game.result import result_of
from flipcore.game.value_scale import Evaluation

BOARD_CHARS = set("-.XOxo*")


class GameError(ValueError):
    """A request the game refuses (an illegal move, a bad record); one line."""


@dataclass
class GameLine:
    """`cursor` is the number of moves played to reach the position shown;
    negative counts from the end as Python indexes do (the default, -1, is
    the end of the line)."""

    start: Position = field(default_factory=start_position)
    moves: list[Move] = field(default_factory=list)
    cursor: int = -1
    positions: list[Position] = field(default_factory=list)
    values: dict[Position, Evaluation] = field(default_factory=dict)
    # Whether each position of the line ends the game: asked for every
    # position at every state the page is sent, and costly to work out.
    _over: dict[Position, bool] = field(default_factory=dict, repr=False, compare=False)

    def __post_init__(self) -> None:
        self.start = settle(self.start)
        self.positions = list(replay(self.moves, self.start).positions)
        if self.cursor < 0:
            self.cursor += len(self.moves) + 1
        if not 0 <= self.cursor <= len(self.moves):
            raise GameError(f"ply {self.cursor} is outside the game (0..{len(self.moves)})")

    # ---------------------------------------------------------------- reading

    @property
    def position(self) -> Position:
        return self.positions[self.cursor]

    @property
    def at_end(self) -> bool:
        return self.cursor == len(self.moves)

    def last_move(self) -> Move | None:
        return self.moves[self.cursor - 1] if self.cursor else None

    def flipped(self) -> list[Move]:
        """The discs the last move turned over."""
        if not self.cursor:
            return []
        before, after = self.positions[self.cursor - 1], self.positions[self.cursor]
        move = self.moves[self.cursor - 1]
        return [
            (c, r)
            for r in range(8)
            for c in range(8)
            if (c, r) != move and before.at((c, r)) != after.at((c, r))
        ]

    def passed(self) -> int | None:
        """The side that had to pass after the last move, if one did."""
        if not self.cursor:
            return None
        before, after = self.positions[self.cursor - 1], self.positions[self.cursor]
        if after.to_move == before.to_move and not is_game_over(after):
            return opponent(before.to_move)
        return None

    def record(self, upto: int | None = None) -> str:
        """The moves of the whole line, or of its first `upto` plies."""
        return format_record(self.moves[: len(self.moves) if upto is None else upto])

    def start_text(self) -> str | None:
        """The start as a 65-character board string, or None for the usual start."""
        if self.start == settle(start_position()):
            return None
        return board_string(self.start) + ("X" if self.start.to_move == 1 else "O")

    def value_line(self) -> list[Evaluation | None]:
        """The known evaluation of every position of the line, ply by ply."""
        return [self.value_of(p) for p in self.positions]

    def is_over(self, position: Position) -> bool:
        known = self._over.get(position)
        if known is None:
            known = self._over[position] = is_game_over(position)
        return known

    def value_of(self, position: Position) -> Evaluation | None:
        if self.is_over(position):
            return Evaluation(exact=result_of(position).margin)
        return self.values.get(position)

    # --------------------------------------------------------------- changing

    def play(self, move: Move) -> None:
        position = self.position
        if is_game_over(position):
            raise GameError("the game is over")
        if not is_legal(position, move):
            side = "X" if position.to_move == 1 else "O"
            raise GameError(f"{square_name(move)} is not a legal move for {side}")
        del self.moves[self.cursor :], self.positions[self.cursor + 1 :]
        self.moves.append(move)
        self.positions.append(settle(play(position, move)))
        self.cursor += 1

    def forget_values(self, keep: int) -> None:
        """Drops the oldest known values past the first `keep`, never those
        of this line's positions: a page that plays game after game keeps
        the values of the last few, not of all."""
        extra = len(self.values) - keep
        if extra <= 0:
            return
        mine = set(self.positions)
        for position in [p for p in self.values if p not in mine][:extra]:
            del self.values[position]

    def jump(self, ply: int) -> None:
        if not 0 <= ply <= len(self.moves):
            raise GameError(f"ply {ply} is outside the game (0..{len(self.moves)})")
        self.cursor = ply


def load_line(text: str, record: str = "", ply: int | None = None) -> GameLine:
    """The line of a pasted text: a record from the usual start, or a board
    string (64 squares with X to move, or 65 with the side to move last: X or
    * for X, O for O) followed by the moves played from it, in `text` after
    the board or in `record`. Whitespace is ignored."""
    compact = "".join(text.split())
    board_chars = len(compact) - len(compact.lstrip("".join(BOARD_CHARS)))
    try:
        if board_chars >= 64:
            if board_chars > 65:
                raise GameError(
                    "a board string has 64 squares and the side to move, "
                    f"not {board_chars} characters"
                )
            start, moves = (
                _board(compact[:board_chars]),
                parse_record(compact[board_chars:] + record),
            )
        else:
            if record:
                raise GameError("moves after a record: give one record, or a board and its moves")
            start, moves = start_position(), parse_record(compact)
        line = GameLine(start)
    except (RecordError, ValueError) as e:
        raise GameError(str(e)) from None
    for number, move in enumerate(moves, start=1):
        try:
            line.play(move)  # its refusals name the side by its letter
        except GameError as e:
            raise GameError(f"move {number}: {e}") from None
    line.jump(len(line.moves) if ply is None else ply)
    return line


def _board(compact: str) -> Position:
    side = 1
    if len(compact) == 65:
        mover = compact[64].upper()
        if mover not in ("X", "*", "O"):
            raise GameError(f"the side to move {compact[64]!r} is not X, * or O")
        side = 2 if mover == "O" else 1
    return parse_board_string(compact[:64].replace("*", "X"), side)
