"""The rules of Reversi on bitboards: side 1's and side 2's discs as 64-bit masks, bit row * 8 + col."""

MOVES: int
PASSES: int
GAME_OVER: int

def discs_of(cells: tuple[int, ...]) -> tuple[int, int] | None:
    """The masks (side1, side2) of 64 cells, or None when a cell is not an int 0, 1 or 2."""

def cells_of(side1: int, side2: int) -> tuple[int, ...]:
    """The 64 cells of two masks."""

def legal_moves(side1: int, side2: int, side: int) -> list[tuple[int, int]]:
    """The squares `side` may play as (col, row), row by row."""

def legal_mask(side1: int, side2: int, side: int) -> int:
    """The squares `side` may play, as a mask."""

def flips(side1: int, side2: int, side: int, square: int) -> list[tuple[int, int]]:
    """The discs `side` turns over on `square`, direction by direction, outwards."""

def play(side1: int, side2: int, side: int, square: int) -> tuple[int, int] | None:
    """The masks after `side` plays `square`, or None when that is not a legal move."""

def turn(side1: int, side2: int, side: int) -> int:
    """MOVES when `side` has a legal move, PASSES when only the other side has, GAME_OVER."""

def first_not_in(moves: list[object], legal: int) -> int:
    """The index of the first move that is not a (col, row) tuple of ints on a square of `legal`, or -1."""
