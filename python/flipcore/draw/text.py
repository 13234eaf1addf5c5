"""Text pictures of positions and the wording shared by the terminal tools."""

from __future__ import annotations

from collections.abc import Iterable

from flipcore.game.notation import CELL_CHARS, COLUMNS, SIDE_LETTERS, square_name
from flipcore.game.position import EMPTY, Move, Position, disc_counts
from flipcore.game.rules import is_game_over, require_position

# Drawn boards show the board strings' characters, with empty squares as dots
# (quieter to the eye than dashes) and legal moves as stars.
_DRAWN = CELL_CHARS | {EMPTY: "."}
LEGAL_MARK = "*"


def draw_board(
    position: Position,
    marked: Iterable[Move] = (),
    *,
    last: Move | None = None,
    flipped: Iterable[Move] = (),
) -> str:
    """The board with a..h across and 1..8 down; `marked` squares show `*`.

    `last` (the move just played) is drawn in brackets, `[X]`, and the
    `flipped` discs in lower case, `x`/`o`: marks that keep the columns in
    line and survive a terminal without colours. The line below the board
    gives the disc counts and the side to move, or "game over" once
    neither side can move.
    """
    require_position(position)
    marks = set(marked)
    turned = set(flipped)
    lines = ["    " + " ".join(COLUMNS)]
    for row in range(8):
        line = f"  {row + 1}"
        for col in range(8):
            square = (col, row)
            cell = LEGAL_MARK if square in marks else _DRAWN[position.at(square)]
            if square in turned:
                cell = cell.lower()
            line += _separator(last, col - 1, col, row) + cell
        lines.append(line + _separator(last, 7, 8, row).rstrip())
    ones, twos = disc_counts(position)
    status = "game over" if is_game_over(position) else f"{SIDE_LETTERS[position.to_move]} to move"
    lines.append(f"    X {ones}  O {twos}   {status}")
    return "\n".join(lines)


def _separator(last: Move | None, left: int, right: int, row: int) -> str:
    """The character between columns `left` and `right` of `row`: a bracket
    beside the last move, else a space."""
    if last == (right, row):
        return "["
    if last == (left, row):
        return "]"
    return " "


def format_moves(moves: Iterable[Move]) -> str:
    """Squares separated by spaces: "d3 c4"."""
    return " ".join(square_name(m) for m in moves)
