"""Othello notation: squares, sides and 64-character board strings.

Squares are named by column a..h and row 1..8, so (col, row) = (0, 0) is a1
and the engine's (3, 2) is d3. Letters may be given in either case.

A board string lists the 64 squares a1..h1, a2..h2, ..., h8, with `-` (or `.`)
for an empty square, `X` for side 1 and `O` for side 2.
"""

from __future__ import annotations

from .position import EMPTY, Move, Position

COLUMNS = "abcdefgh"
SIDE_LETTERS = {1: "X", 2: "O"}


def square_name(move: Move) -> str:
    """The name of square (col, row): (0, 0) is "a1", (3, 2) is "d3"."""
    col, row = move
    if not (0 <= col < 8 and 0 <= row < 8):
        raise ValueError(f"{move} is not a square")
    return f"{COLUMNS[col]}{row + 1}"


def parse_square(text: str) -> Move:
    """The square named by `text` ("d3" or "D3"); ValueError if it names none."""
    name = text.strip().lower()
    if len(name) != 2 or name[0] not in COLUMNS or name[1] not in "12345678":
        raise ValueError(f"{text!r} is not a square")
    return COLUMNS.index(name[0]), int(name[1]) - 1


def parse_board_string(text: str, to_move: int) -> Position:
    """The position of a 64-character board string with `to_move` to play."""
    compact = "".join(text.split())
    if len(compact) != 64:
        raise ValueError(f"a board string has 64 squares, not {len(compact)}")
    cells: list[int] = []
    for i, char in enumerate(compact):
        match char.upper():
            case "-" | ".":
                cells.append(EMPTY)
            case "X":
                cells.append(1)
            case "O":
                cells.append(2)
            case _:
                square = square_name((i % 8, i // 8))
                raise ValueError(f"{char!r} on {square} is not one of - . X O")
    return Position(tuple(cells), to_move)


def board_string(position: Position) -> str:
    """The 64-character board string of `position` (the side to move is not in it)."""
    return "".join({EMPTY: "-", 1: "X", 2: "O"}[v] for v in position.cells)


def parse_side(text: str) -> int:
    """A side from its name: 1, X or black (moves first); 2, O or white."""
    names = {"1": 1, "x": 1, "black": 1, "2": 2, "o": 2, "white": 2}
    try:
        return names[text.strip().lower()]
    except KeyError:
        raise ValueError(f"{text!r} is not a side (1, X, black, 2, O, white)") from None
