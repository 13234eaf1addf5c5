"""How long to think: a fixed depth, a fixed time per move, or a share of the
time left on a clock.

The share assumes the side to move still has about half the empty squares to
play, keeps a reserve of two moves' worth, and never plans on less than a
small floor, so a nearly empty clock still gets a legal move out in time.
"""

from __future__ import annotations

from dataclasses import dataclass


MIN_SECONDS = 0.05
RESERVE_MOVES = 2
# The share of a byo-yomi period's time per stone that a move may use.
PERIOD_SHARE = 0.8


@dataclass(frozen=True)
class Limits:
    """A search's limits: `depth` caps the plies, `seconds` the time (either may be None)."""

    depth: int | None = None
    seconds: float | None = None


@dataclass
class Clock:
    """GTP's time settings and the last time_left report for one side."""

    main: float = 0.0
    period: float = 0.0
    stones: int = 0
    left: float | None = None
    left_stones: int = 0

    @property
    def unlimited(self) -> bool:
        # GTP: a byo-yomi time with no stones means no time limit at all.
        return self.left is None and self.period > 0 and self.stones == 0 or self.is_unset()

    def is_unset(self) -> bool:
        return self.left is None and self.main == 0 and self.period == 0


def _moves_left(empties: int) -> int:
    return max(1, (empties + 1) // 2) + RESERVE_MOVES


def share_of_clock(seconds_left: float, empties: int) -> float:
    """The time for one move out of `seconds_left` for the rest of the game."""
    return max(MIN_SECONDS, seconds_left / _moves_left(empties))


def clock_for(seconds_per_move: float, empties: int) -> float:
    """The game clock whose share (`share_of_clock`) is `seconds_per_move`
    at the first move: how a time per move is told to a protocol that has
    only game clocks."""
    return seconds_per_move * _moves_left(empties)


def clock_budget(clock: Clock, empties: int) -> float | None:
    """Seconds for the next move by `clock`, or None when it sets no limit."""
    if clock.unlimited:
        return None
    if clock.left is not None:
        if clock.left_stones > 0:
            return max(MIN_SECONDS, PERIOD_SHARE * clock.left / clock.left_stones)
        return share_of_clock(clock.left, empties)
    if clock.main > 0:
        return share_of_clock(clock.main, empties)
    return max(MIN_SECONDS, PERIOD_SHARE * clock.period / max(1, clock.stones))
