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

def play(side1: int, side2: int, side: int, col: int, row: int) -> tuple[int, int] | None:
    """The masks after `side` plays (col, row), or None when that is not a legal move."""

def turn(side1: int, side2: int, side: int) -> int:
    """MOVES when `side` has a legal move, PASSES when only the other side has, GAME_OVER."""

def answer_fits(side1: int, side2: int, side: int, moves: list[object], depth: int, value: float) -> bool:
    """Whether a search's moves and value for `side` to move at `depth` fit the rules: each move a
    legal square, a move whenever there is one (from depth 1), none when there is none, and a
    finite value."""
