"""Othello notation: squares, sides and 64-character board strings.

Squares are named by column a..h and row 1..8, so (col, row) = (0, 0) is a1
and the engine's (3, 2) is d3. Letters may be given in either case.

A board string lists the 64 squares a1..h1, a2..h2, ..., h8, with `-` (or `.`)
for an empty square, `X` (or `*`) for side 1 and `O` for side 2. The common
65-character form adds the side to move as a last character, `X` (or `*`)
or `O`.
"""

from __future__ import annotations

from flipcore.game.position import EMPTY, Move, Position

COLUMNS = "abcdefgh"
SIDE_LETTERS = {1: "X", 2: "O"}
CELL_CHARS = {EMPTY: "-", 1: "X", 2: "O"}
"""The character of each cell in board strings."""


def square_name(move: Move) -> str:
    """The name of square (col, row): (0, 0) is "a1", (3, 2) is "d3"."""
    col, row = move
    if not (0 <= col < 8 and 0 <= row < 8):
        raise ValueError(f"{move} is not a square")
    return f"{COLUMNS[col]}{row + 1}"


def parse_square(text: str) -> Move:
    """The square named by `text` ("d3" or "D3"); ValueError if it names none."""
    if not isinstance(text, str):
        raise TypeError(f"a square name is a str such as 'd3', not {type(text).__name__}")
    name = text.strip().lower()
    if len(name) != 2 or name[0] not in COLUMNS or name[1] not in "12345678":
        raise ValueError(f"{text!r} is not a square")
    return COLUMNS.index(name[0]), int(name[1]) - 1


_SQUARE_CELLS = {"-": EMPTY, ".": EMPTY, "X": 1, "*": 1, "O": 2}
_SIDE_CHARS = {"X": 1, "*": 1, "O": 2}
# Board strings to cells and back a whole string at a time, by bytes.translate:
# each square character's byte to its cell value (255 for any other byte), and
# each cell value to its character.
_CELL_OF_BYTE = bytes(_SQUARE_CELLS.get(chr(b), 255) for b in range(256))
_CHAR_OF_CELL = bytes.maketrans(bytes(CELL_CHARS), "".join(CELL_CHARS.values()).encode())


def parse_board_string(text: str, to_move: int | None = None) -> Position:
    """The position of a board string: 64 squares with `to_move` to play, or
    65 characters whose last names the side to move (then `to_move` may be
    left out, or must agree). Whitespace is ignored, letters in either case."""
    if not isinstance(text, str):
        raise TypeError(f"a board string is a str, not {type(text).__name__}")
    compact = "".join(text.split()).upper()
    if len(compact) == 65:
        side = _SIDE_CHARS.get(compact[64])
        if side is None:
            raise ValueError(f"the side to move {compact[64]!r} is not X, * or O")
        if to_move is not None and to_move != side:
            raise ValueError(f"the board string has {SIDE_LETTERS[side]} to move, not side {to_move}")
        to_move = side
    elif len(compact) != 64:
        raise ValueError(f"a board string has 64 squares (65 with the side to move), not {len(compact)}")
    elif to_move is None:
        raise ValueError("a 64-square board string needs the side to move")
    if compact.isascii():
        cells = tuple(compact[:64].encode().translate(_CELL_OF_BYTE))
        if 255 not in cells:
            return Position(cells, to_move)
    for i, char in enumerate(compact[:64]):
        cell = _SQUARE_CELLS.get(char)
        if cell is None:
            square = square_name((i % 8, i // 8))
            raise ValueError(f"{char!r} on {square} is not one of - . X * O")
    raise AssertionError("a board string refused only by the translation")


def board_string(position: Position, *, with_side: bool = False) -> str:
    """The 64-character board string of `position`; with `with_side`, the
    65-character form ending in the side to move."""
    squares = bytes(position.cells).translate(_CHAR_OF_CELL).decode()
    return squares + SIDE_LETTERS[position.to_move] if with_side else squares


def parse_side(text: str) -> int:
    """A side from its name: 1, X or black (moves first); 2, O or white."""
    names = {"1": 1, "x": 1, "black": 1, "2": 2, "o": 2, "white": 2}
    try:
        return names[text.strip().lower()]
    except KeyError:
        raise ValueError(f"{text!r} is not a side (1, X, black, 2, O, white)") from None
