"""The engine's value scale, in words.

Values are seen from side 1 (X): positive favours X. A position inside the
search horizon gets a heuristic value; a position where the game is decided
scores as a finished game, the disc difference plus or minus `WIN` (0 for
equal counts). So +100006 means "X wins by 6", and any value at least `WIN`
away from 0 is such a proven result.
"""

from __future__ import annotations

from flipcore.game.position import Position, disc_counts

WIN = 100000.0


def is_proven(value: float) -> bool:
    """Whether `value` is a decided game (a win or loss by some discs)."""
    return abs(value) >= WIN


def margin(value: float) -> int:
    """The disc difference of a proven result, from side 1's view."""
    if not is_proven(value):
        raise ValueError(f"{value} is not a proven result")
    return round(value - WIN) if value > 0 else round(value + WIN)


def final_value(position: Position) -> float:
    """The engine's score of a finished game: the disc difference, plus or
    minus WIN for the winner."""
    ones, twos = disc_counts(position)
    diff = ones - twos
    return 0.0 if diff == 0 else diff + (WIN if diff > 0 else -WIN)


def describe_value(value: float) -> str:
    """ "+3.25", or for a proven result "X wins by 6" / "O wins by 6"."""
    if not is_proven(value):
        return f"{value:+.2f}"
    diff = margin(value)
    return f"X wins by {diff}" if diff > 0 else f"O wins by {-diff}"


def short_value(value: float) -> str:
    """A value short enough for a square: "+3.2", "-254", "X+6", "O+6"."""
    if is_proven(value):
        diff = margin(value)
        return f"X+{diff}" if diff > 0 else f"O+{-diff}"
    if abs(value) >= 99.95:
        return f"{value:+.0f}"
    return f"{value:+.1f}"
