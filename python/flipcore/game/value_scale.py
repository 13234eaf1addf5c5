"""The package's one value scale.

Every value is seen from side 1 (X): positive favours X. There are two kinds:

- The engine's **heuristic** value, a float in the module's units (mobility,
  square weights and discs blended by the game's phase). The module scores a
  position whose side to move has no legal move as if the game ended there:
  the disc difference plus `TERMINAL_BONUS` when X has more discs, minus it
  when O has more, 0 for equal counts. The module never passes, so such a
  value says where a searched line stopped, not how the game ends: it is
  still a heuristic value and never a result.
- An **exact** value: the final disc margin under perfect play, passes
  included, with the empty squares of the finished game given to the winner
  (X's discs minus O's). The endgame solver proves it, and a finished game has
  it by counting.

`Evaluation` carries one of each kind's numbers together, so that no front end
has to guess which one it holds.
"""

from __future__ import annotations

from dataclasses import dataclass

# What the module adds to the disc difference of a line that ends with no move
# for the side to move. Heuristic values stay far below half of it.
TERMINAL_BONUS = 100000.0


def carries_terminal_bonus(value: float) -> bool:
    """Whether a heuristic value is the module's score of a line that ended
    with no move for the side to move (disc difference +- TERMINAL_BONUS)."""
    return abs(value) > TERMINAL_BONUS / 2


def without_terminal_bonus(value: float) -> float:
    """A heuristic value with the module's line-end bonus taken off (the disc
    difference where the line stopped); other values unchanged."""
    if carries_terminal_bonus(value):
        return value - (TERMINAL_BONUS if value > 0 else -TERMINAL_BONUS)
    return value


@dataclass(frozen=True)
class Evaluation:
    """A position's value from X's view: `exact` is the proven final margin
    in discs (None when unknown), `heuristic` the engine's value (None when
    the position was solved without the engine's search)."""

    heuristic: float | None = None
    exact: int | None = None

    def __post_init__(self) -> None:
        if self.heuristic is None and self.exact is None:
            raise ValueError("an evaluation needs a heuristic value or an exact margin")

    @property
    def is_exact(self) -> bool:
        return self.exact is not None

    def __str__(self) -> str:
        """"X wins by 4 (exact)" or "+3.25", in the words of every front end."""
        from flipcore.draw.words import describe_evaluation

        return describe_evaluation(self)

    def sort_key(self) -> float:
        """One number that orders evaluations from O's best to X's best:
        every proven X win above every heuristic value, every proven O win
        below, proven margins in their order, a proven draw at 0."""
        if self.exact is None:
            assert self.heuristic is not None
            return self.heuristic
        if self.exact == 0:
            return 0.0
        return self.exact + (2 * TERMINAL_BONUS if self.exact > 0 else -2 * TERMINAL_BONUS)


# Heuristic values in discs, for front ends whose users read every value as a
# disc margin (NBoard and GGF evaluations). The divisor grows with the discs
# on the board, as the module's weights do: fitted by least squares of the
# final margin on the depth-4 value over 750 positions of 150 WTHOR 2019
# games (plies 16 to 48; the fitted divisor went 8.4, 10.8, 20.2, 28.7, 31.2).
DISC_DIVISOR_PER_DISC = 0.7
DISC_DIVISOR_OFFSET = -6.0
DISC_DIVISOR_MIN = 5.0


def in_discs(evaluation: Evaluation, discs_on_board: int) -> float:
    """An evaluation as a margin in discs, X's view: the exact margin where
    known; for a line that ended with no move, its disc difference; any other
    heuristic value divided by a divisor that grows with the discs on the
    board (`DISC_DIVISOR_*`), within -64..64. An estimate, never a result."""
    if evaluation.exact is not None:
        return float(evaluation.exact)
    assert evaluation.heuristic is not None
    if carries_terminal_bonus(evaluation.heuristic):
        return without_terminal_bonus(evaluation.heuristic)
    divisor = max(DISC_DIVISOR_MIN, DISC_DIVISOR_PER_DISC * discs_on_board + DISC_DIVISOR_OFFSET)
    return max(-64.0, min(64.0, evaluation.heuristic / divisor))
