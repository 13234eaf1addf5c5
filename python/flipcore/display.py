"""Text pictures of positions and the wording shared by the terminal tools."""

from __future__ import annotations

from collections.abc import Iterable

from .notation import CELL_CHARS, COLUMNS, SIDE_LETTERS, square_name
from .position import EMPTY, Move, Position, disc_counts
from .rules import require_position

# Drawn boards show the board strings' characters, with empty squares as dots
# (quieter to the eye than dashes) and legal moves as stars.
_DRAWN = CELL_CHARS | {EMPTY: "."}
LEGAL_MARK = "*"


def side_name(side: int) -> str:
    """"X (black)" or "O (white)": side 1, X, is black and moves first."""
    return f"{SIDE_LETTERS[side]} ({'black' if side == 1 else 'white'})"


def draw_board(position: Position, marked: Iterable[Move] = ()) -> str:
    """The board with a..h across and 1..8 down; `marked` squares show `*`."""
    require_position(position)
    marks = set(marked)
    lines = ["    " + " ".join(COLUMNS)]
    for row in range(8):
        cells = [
            LEGAL_MARK if (col, row) in marks else _DRAWN[position.at((col, row))]
            for col in range(8)
        ]
        lines.append(f"  {row + 1} " + " ".join(cells))
    ones, twos = disc_counts(position)
    lines.append(f"    X {ones}  O {twos}   {SIDE_LETTERS[position.to_move]} to move")
    return "\n".join(lines)


def format_value(value: float) -> str:
    """A value as printed: signed, two decimals (positive favours X)."""
    return f"{value:+.2f}"


def format_moves(moves: Iterable[Move]) -> str:
    """Squares separated by spaces: "d3 c4"."""
    return " ".join(square_name(m) for m in moves)


def format_score(position: Position) -> str:
    ones, twos = disc_counts(position)
    return f"X {ones} - O {twos}"
