"""The state of a terminal game: the board, who plays which side, the level,
and what `undo` took back for `redo`.

Undo and redo work in turns, not plies: `undo` takes back the human's last
move together with the engine's reply, stopping where the human is to move,
and `redo` plays them forward the same way. Moves of a starting record count
as the human's.
Passes travel with the moves around them: the board holds them as None.
Any new move ends the line that `redo` could have restored.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from flipcore.game.board import Board
from flipcore.game.position import Move, Position, opponent
from flipcore.game.rules import flips, is_game_over, legal_moves


@dataclass(frozen=True)
class Level:
    """How long the engine thinks: a fixed depth, or seconds a move (a hard
    limit, the answer being the deepest depth completed in time)."""

    depth: int
    seconds: float | None = None

    def describe(self) -> str:
        if self.seconds is not None:
            return f"{self.seconds:g} s a move"
        return f"depth {self.depth}"


@dataclass(frozen=True)
class Played:
    """One entry of the game: a move (None for a pass) and whether the
    engine chose it."""

    move: Move | None
    by_engine: bool


@dataclass
class LastMove:
    """The last move on the board, for marking it: the square, the discs it
    turned over, the side that played it and whether that was the engine."""

    move: Move
    flipped: list[Move]
    side: int
    by_engine: bool


@dataclass
class GameSession:
    """One terminal game: the engine plays `engine_side`, the human the other."""

    level: Level
    engine_side: int
    board: Board = field(default_factory=Board)
    history: list[Played] = field(default_factory=list)
    undone: list[Played] = field(default_factory=list)

    @property
    def position(self) -> Position:
        return self.board.position

    def engine_to_move(self) -> bool:
        return self.position.to_move == self.engine_side

    def must_pass(self) -> bool:
        return not legal_moves(self.position) and not is_game_over(self.position)

    def play(self, move: Move | None, *, by_engine: bool) -> None:
        """Plays `move` (None: a pass) and forgets what `redo` could restore."""
        self._push(Played(move, by_engine))
        self.undone.clear()

    def undo(self) -> list[Move]:
        """Takes back the human's last move and whatever followed it, stopping
        where the human is to move. Returns the moves taken back (passes left
        out), oldest first; none when the human has not moved."""
        if not any(_by_human(p) for p in self.history):
            return []
        taken: list[Played] = []
        while self.history and (not any(_by_human(p) for p in taken) or self._waiting_for_others()):
            taken.append(self._pop())
        self.undone.extend(taken)
        return [p.move for p in reversed(taken) if p.move is not None]

    def redo(self) -> list[Move]:
        """Plays forward what `undo` took back, up to the human's next turn.
        Returns the moves played again (passes left out)."""
        done: list[Played] = []
        while self.undone and (not any(p.move is not None for p in done) or self._waiting_for_others()):
            played = self.undone.pop()
            self._push(played)
            done.append(played)
        return [p.move for p in done if p.move is not None]

    def restart(self, board: Board) -> None:
        """A new game on `board` (its moves count as the human's, for undo)."""
        self.board = board
        self.history = [Played(move, False) for move in board.move_stack]
        self.undone.clear()

    @property
    def human_side(self) -> int:
        return opponent(self.engine_side)

    def last_move(self) -> LastMove | None:
        """The last move played, passes skipped; None before any."""
        positions = self.board.positions
        for index in range(len(self.history) - 1, -1, -1):
            played = self.history[index]
            if played.move is not None:
                before = positions[index]
                return LastMove(played.move, flips(before, played.move), before.to_move, played.by_engine)
        return None

    def _waiting_for_others(self) -> bool:
        """The human cannot play here: the engine is to move, or a pass is due."""
        return self.engine_to_move() or self.must_pass()

    def _push(self, played: Played) -> None:
        self.board.push(played.move)
        self.history.append(played)

    def _pop(self) -> Played:
        self.board.pop()
        return self.history.pop()


def _by_human(played: Played) -> bool:
    return played.move is not None and not played.by_engine
