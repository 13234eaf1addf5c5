"""Match statistics: the score with a 95% interval, and the Elo difference.

A game scores 1, 1/2 or 0. The interval is Wilson's score interval for the
mean score over n games: unlike the plain normal approximation it stays
inside [0, 1] and does not shrink to nothing when every game went the same
way (0 of 2 gives 0 .. 0.66, not 0 .. 0). The Elo difference of a score s is -400 log10(1/s - 1): infinite at
0 and 1, which is printed as such rather than as a made-up number.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

Z95 = 1.959964


@dataclass(frozen=True)
class Score:
    games: int
    wins: int
    draws: int
    losses: int
    mean: float
    low: float
    high: float

    @property
    def elo(self) -> float:
        return elo_of(self.mean)

    @property
    def elo_low(self) -> float:
        return elo_of(self.low)

    @property
    def elo_high(self) -> float:
        return elo_of(self.high)


def score_of(points: Sequence[float]) -> Score:
    """The score of games worth 1, 0.5 or 0 each."""
    n = len(points)
    if n == 0:
        raise ValueError("no games")
    wins = sum(1 for p in points if p == 1)
    draws = sum(1 for p in points if p == 0.5)
    mean = sum(points) / n
    z2 = Z95 * Z95
    centre = (mean + z2 / (2 * n)) / (1 + z2 / n)
    half = Z95 * math.sqrt(mean * (1 - mean) / n + z2 / (4 * n * n)) / (1 + z2 / n)
    return Score(n, wins, draws, n - wins - draws, mean, max(0.0, centre - half), min(1.0, centre + half))


def elo_of(score: float) -> float:
    if score <= 0:
        return -math.inf
    if score >= 1:
        return math.inf
    return -400 * math.log10(1 / score - 1)


def format_elo(value: float) -> str:
    if math.isinf(value):
        return "+inf" if value > 0 else "-inf"
    return f"{round(value):+d}"
