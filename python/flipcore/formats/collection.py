"""Games as the batch tools see them, and the problems found while reading them.

A `GameRecord` is one game of a collection: where it came from (file and
number within the file), its moves from the standard start and the names of
the two players when the source gives them. Reading never stops at a bad
game: each one becomes an `InputProblem` that names the file and the game,
and the caller reports and counts them.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from flipcore.game.position import Move
from flipcore.game.record import Game, RecordError, replay


@dataclass(frozen=True)
class GameRecord:
    """One game: its source file, its 1-based number in that file, its moves
    (passes implicit) and the players (side 1, X, is black)."""

    source: str
    number: int
    moves: tuple[Move, ...]
    black: str = ""
    white: str = ""

    def replay(self) -> Game:
        return replay(self.moves)


@dataclass(frozen=True)
class InputProblem:
    """A game (or a whole file, `number` None) that could not be read."""

    source: str
    number: int | None
    reason: str
    unit: str = "game"

    def __str__(self) -> str:
        where = self.source if self.number is None else f"{self.source}: {self.unit} {self.number}"
        return f"{where}: {self.reason}"


@dataclass
class Collection:
    """The games read from some inputs and the problems met on the way."""

    games: list[GameRecord] = field(default_factory=list)
    problems: list[InputProblem] = field(default_factory=list)

    def extend(self, other: Collection) -> None:
        self.games.extend(other.games)
        self.problems.extend(other.problems)

    def summary(self) -> str:
        return f"{len(self.games)} games read, {len(self.problems)} skipped as malformed"


def checked(game: GameRecord, unit: str = "game") -> GameRecord | InputProblem:
    """The game itself when its moves replay legally, else the problem."""
    try:
        game.replay()
    except RecordError as e:
        return InputProblem(game.source, game.number, str(e), unit)
    return game
