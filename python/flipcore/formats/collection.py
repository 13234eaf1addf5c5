"""Games as the batch tools see them, and the problems found while reading them.

A `GameRecord` is one game of a collection: where it came from (file and
number within the file), its moves from the standard start, the names of
the two players and what the source records about it (year, tournament,
result, theoretical score) when it does. Reading never stops at a bad game:
each one becomes an `InputProblem` that names the file and the game, and the
caller reports and counts them. What is wrong with a file as a whole, or
doubtful about a game that is still read (a stored score the replay does not
reach), is a note: reported, never silently dropped, never counted as a
skipped game.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from flipcore.game.position import Move
from flipcore.game.record import Game, RecordError, replay
from flipcore.game.result import result_of
from flipcore.game.rules import is_game_over


@dataclass(frozen=True)
class GameRecord:
    """One game: its source file, its 1-based number in that file, its moves
    (passes implicit) and the players (side 1, X, is black).

    `result` and `theoretical` are margins in discs, X's view, empty squares
    to the winner, as the source records them (None when it does not);
    `year` and `tournament` likewise."""

    source: str
    number: int
    moves: tuple[Move, ...]
    black: str = ""
    white: str = ""
    year: int | None = None
    tournament: str = ""
    result: int | None = None
    theoretical: int | None = None

    def replay(self) -> Game:
        return replay(self.moves)


def replayed_margin(game: Game) -> int | None:
    """The final margin the moves reach (X's view), None while the game can go on."""
    return result_of(game.position).margin if is_game_over(game.position) else None


@dataclass(frozen=True)
class InputProblem:
    """A game (or a whole file, `number` None) that could not be read, or,
    as a note, something doubtful that was read all the same."""

    source: str
    number: int | None
    reason: str
    unit: str = "game"

    def __str__(self) -> str:
        where = self.source if self.number is None else f"{self.source}: {self.unit} {self.number}"
        return f"{where}: {self.reason}"


@dataclass
class Collection:
    """The games read from some inputs, the games skipped (`problems`) and
    the notes on files and games that were read (`notes`)."""

    games: list[GameRecord] = field(default_factory=list)
    problems: list[InputProblem] = field(default_factory=list)
    notes: list[InputProblem] = field(default_factory=list)

    def extend(self, other: Collection) -> None:
        self.games.extend(other.games)
        self.problems.extend(other.problems)
        self.notes.extend(other.notes)

    def summary(self) -> str:
        text = f"{len(self.games)} games read, {len(self.problems)} skipped as malformed"
        if self.notes:
            text += f", {len(self.notes)} notes"
        return text


def checked(game: GameRecord, unit: str = "game") -> GameRecord | InputProblem:
    """The game itself when its moves replay legally, else the problem."""
    try:
        game.replay()
    except RecordError as e:
        return InputProblem(game.source, game.number, str(e), unit)
    return game
