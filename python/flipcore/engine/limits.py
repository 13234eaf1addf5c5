"""How deep and how long the engine may search: the one home of the package's
depth and time limits, their defaults and the words of their refusals.

Every front end (the Python API, the command line, the web board, the
protocols, batch work) checks depths and seconds here, so that a limit and
its message are the same wherever a user meets them.
"""

from __future__ import annotations

import math

# The module searches every line to the end long before 64 plies; deeper
# requests are refused as mistakes rather than silently capped.
MAX_DEPTH = 64
"""The deepest search any front end accepts, in plies."""

# The depth of every front end that is not told one: play, analysis, the web
# board, the protocols and matches. At depth 6 a move takes milliseconds to a
# few tenths of a second on one core, and the engine no longer blunders corners
# the way it does at 2-4.
DEFAULT_DEPTH = 6
"""The search depth of every front end that is not told one, in plies."""


# The longest a search waits for the endgame solver when no time budget is
# set; a solve that takes longer gives way to the engine's heuristic search.
SOLVE_SECONDS = 30.0


def depth_refusal(given: object, minimum: int = 1) -> str:
    """Why `given` is no depth, in the words every front end uses."""
    return f"the depth must be a whole number from {minimum} to {MAX_DEPTH}, not {given}"


def is_depth(depth: object, minimum: int = 1) -> bool:
    """Whether `depth` can be asked of a search: a whole number of plies from
    `minimum` (1: depth 0 only evaluates and finds no move) to MAX_DEPTH."""
    return not isinstance(depth, bool) and isinstance(depth, int) and minimum <= depth <= MAX_DEPTH


def check_depth(depth: object, minimum: int = 0) -> int:
    """`depth` if it is a depth (see `is_depth`), else ValueError."""
    if not is_depth(depth, minimum):
        raise ValueError(depth_refusal(repr(depth), minimum))
    assert isinstance(depth, int)
    return depth


def check_exact_empties(count: object) -> int:
    """`count` if it is a number of empty squares to solve at (0 to 64: 0
    never solves), else ValueError."""
    if isinstance(count, bool) or not isinstance(count, int) or not 0 <= count <= 64:
        raise ValueError(f"the solver's empty squares must be a whole number from 0 to 64, not {count!r}")
    return count


def seconds_refusal(given: object) -> str:
    return f"the time budget must be positive and finite (seconds), not {given}"


def is_seconds(seconds: object) -> bool:
    """Whether `seconds` is a time budget: a positive finite number."""
    return (
        not isinstance(seconds, bool)
        and isinstance(seconds, (int, float))
        and 0 < seconds
        and math.isfinite(seconds)
    )


def check_seconds(seconds: object) -> float:
    """`seconds` as a float if it is a time budget, else ValueError."""
    if not is_seconds(seconds):
        raise ValueError(seconds_refusal(repr(seconds)))
    assert isinstance(seconds, (int, float))
    return float(seconds)
