"""The result of a finished game, scored as tournaments score it: the empty
squares of the board go to the winner, and are shared in a draw. Every part of
the package that states a game's result asks this module."""

from __future__ import annotations

from dataclasses import dataclass

from flipcore.game.position import Position, disc_counts
from flipcore.game.rules import is_game_over


@dataclass(frozen=True)
class Result:
    """A finished game: the discs on the board and the final score."""

    x_discs: int
    o_discs: int

    @property
    def empties(self) -> int:
        return 64 - self.x_discs - self.o_discs

    @property
    def winner(self) -> int:
        """1 (X), 2 (O) or 0 for a draw: the side with more discs."""
        return 1 if self.x_discs > self.o_discs else 2 if self.o_discs > self.x_discs else 0

    @property
    def score(self) -> tuple[int, int]:
        """X's and O's final counts, empty squares to the winner (half each,
        X rounding down, in a draw)."""
        if self.winner == 1:
            return self.x_discs + self.empties, self.o_discs
        if self.winner == 2:
            return self.x_discs, self.o_discs + self.empties
        return self.x_discs + self.empties // 2, self.o_discs + self.empties - self.empties // 2

    @property
    def margin(self) -> int:
        """X's final count minus O's: the exact value of the finished game."""
        x, o = self.score
        return x - o

    def __str__(self) -> str:
        """"X (black) wins 63-1 (2-1 on the board, 61 empty squares given to
        the winner)", in the words of every front end."""
        from flipcore.draw.words import describe_result

        return describe_result(self)


def result_of(position: Position) -> Result:
    """The result of a finished game; ValueError while the game can go on,
    so that a running game is never mistaken for a decided one."""
    if not is_game_over(position):
        raise ValueError("the game is not over")
    return Result(*disc_counts(position))


def final_score(position: Position) -> tuple[int, int]:
    """X's and O's final counts of a finished game (see `Result.score`)."""
    return result_of(position).score
