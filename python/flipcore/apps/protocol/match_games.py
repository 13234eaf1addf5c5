"""Matches between two players over a list of openings, colours alternating.

Game 2k and 2k+1 start from the same opening with the colours swapped, so
each opening is played once by each side. A move that is illegal, a player
that crashes or overruns its time loses the game at once: the game is then
scored 64-0 against it (the usual forfeit score), the position is kept for
the report, and the player is restarted for the next game.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field

from flipcore.formats.ggf import GgfGame
from flipcore.game.notation import square_name
from flipcore.game.position import Move, Position, disc_counts, start_position
from flipcore.game.record import format_record
from flipcore.game.rules import is_game_over, legal_moves
from flipcore.apps.protocol.moves import after_move, opening_position
from flipcore.apps.protocol.players import Player
from flipcore.apps.protocol.engine_process import EngineError, EngineTimeout
from flipcore.apps.protocol.stats import Score, score_of

FORFEIT_MARGIN = 64


@dataclass(frozen=True)
class Forfeit:
    loser: int  # the side (1 black, 2 white) that lost by it
    reason: str
    position: Position
    on_time: bool = False  # the player overran its time (GGF's `:t`), else it failed (`:r`)


@dataclass
class MatchGame:
    number: int
    black: str
    white: str
    a_side: int  # the side player A had
    opening: tuple[Move | None, ...]
    moves: list[Move | None] = field(default_factory=list)
    seconds: list[float | None] = field(default_factory=list)
    position: Position = field(default_factory=start_position)
    forfeit: Forfeit | None = None

    @property
    def margin(self) -> int:
        """Black's discs minus white's; a forfeit counts 64 against the loser."""
        if self.forfeit is not None:
            return -FORFEIT_MARGIN if self.forfeit.loser == 1 else FORFEIT_MARGIN
        black, white = disc_counts(self.position)
        return black - white

    @property
    def a_margin(self) -> int:
        return self.margin if self.a_side == 1 else -self.margin

    @property
    def a_points(self) -> float:
        return 1.0 if self.a_margin > 0 else 0.5 if self.a_margin == 0 else 0.0

    def record(self) -> str:
        return format_record(m for m in (*self.opening, *self.moves) if m is not None)

    def ggf(self) -> GgfGame:
        squares = [*self.opening, *self.moves]
        # Measured times to the millisecond: GGF keeps the digits it is given.
        times = [None] * len(self.opening) + [None if t is None else round(t, 3) for t in self.seconds]
        tags = [("PC", "flipcore match"), ("PB", self.black), ("PW", self.white)]
        if self.forfeit is not None:
            tags.append(("RE", f"{self.margin:+.2f}:" + ("t" if self.forfeit.on_time else "r")))
        elif is_game_over(self.position):
            tags.append(("RE", f"{self.margin:+.2f}"))
        return GgfGame.from_moves(squares, start_position(), tags, seconds=times)


@dataclass
class MatchResult:
    a: str
    b: str
    games: list[MatchGame]
    times: dict[str, list[float]]

    @property
    def score(self) -> Score:
        return score_of([g.a_points for g in self.games])

    @property
    def average_margin(self) -> float:
        return sum(g.a_margin for g in self.games) / len(self.games)


def play_game(
    number: int,
    black: Player,
    white: Player,
    a_side: int,
    opening: Sequence[Move | None],
    times: dict[str, list[float]],
) -> MatchGame:
    """One game from `opening`; a failing player forfeits it."""
    game = MatchGame(number, black.name, white.name, a_side, tuple(opening))
    game.position = opening_position(opening)
    players = {1: black, 2: white}
    for side, player in players.items():
        try:
            player.start_game(opening)
        except EngineError as e:
            game.forfeit = Forfeit(side, f"{player.name} failed to set up the game: {e}", game.position)
            return game
    while not is_game_over(game.position):
        position = game.position
        mover, other = players[position.to_move], players[3 - position.to_move]
        if not legal_moves(position):
            move: Move | None = None
            try:
                mover.tell(None)
                other.tell(None)
            except EngineError as e:
                game.forfeit = Forfeit(position.to_move, f"a pass was refused: {e}", position)
                return game
            took: float | None = None
        else:
            began = time.perf_counter()
            try:
                move = mover.choose(position)
                took = time.perf_counter() - began
                game.position = after_move(position, move)
            except (EngineError, ValueError) as e:
                on_time = isinstance(e, EngineTimeout)
                game.forfeit = Forfeit(position.to_move, f"{mover.name}: {e}", position, on_time)
                return game
            times.setdefault(mover.name, []).append(took)
            try:
                other.tell(move)
            except EngineError as e:
                game.forfeit = Forfeit(3 - position.to_move, f"{other.name} refused {_name(move)}: {e}", position)
                game.moves.append(move)
                game.seconds.append(took)
                return game
        if move is None:
            game.position = after_move(position, None)
        game.moves.append(move)
        game.seconds.append(took)
    return game


def run_match(
    a: Player,
    b: Player,
    games: int,
    openings: Sequence[Sequence[Move | None]],
    report: Callable[[MatchGame], None] = lambda g: None,
) -> MatchResult:
    """`games` games of A against B: game i uses opening (i // 2) mod the
    number of openings, and A plays black in the even games."""
    if not openings:
        openings = [()]
    records: list[MatchGame] = []
    times: dict[str, list[float]] = {}
    for index in range(games):
        opening = openings[(index // 2) % len(openings)]
        a_side = 1 if index % 2 == 0 else 2
        black, white = (a, b) if a_side == 1 else (b, a)
        game = play_game(index + 1, black, white, a_side, opening, times)
        records.append(game)
        report(game)
        if game.forfeit is not None:
            loser = black if game.forfeit.loser == 1 else white
            loser.restart()
    return MatchResult(a.name, b.name, records, times)


def _name(move: Move | None) -> str:
    return "pass" if move is None else square_name(move)
