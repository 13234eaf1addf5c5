"""The position type: the 64 squares and the side to move.

A square is a Move, the pair (col, row) with both 0..7; its cell is element
row * 8 + col of `Position.cells`. The engine's board is the same grid as
8 lists of 8 ints indexed [row][col], so `Position.board()` and
`Position.from_board()` convert without reordering anything.

A Position also keeps its discs as two bitboards (bit row * 8 + col for
side 1's and for side 2's), made once when it is made: the rules
(flipcore.rules, on the native _flipcore_rules) work on those, and
positions compare and hash by them.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field

from flipcore.native import rules_native

EMPTY = 0
SIDES = (1, 2)

Move = tuple[int, int]
"""A square as (col, row), both 0..7; (0, 0) is a1 and (3, 2) is d3."""


def opponent(side: int) -> int:
    """The other side: 2 for side 1 and 1 for side 2."""
    return 2 if side == 1 else 1


@dataclass(frozen=True, slots=True)
class Position:
    """An immutable position: `cells` holds 64 values (0, 1 or 2) row by row.

    Positions are values: they compare equal square for square and can be
    used as dict keys, so a game history is simply a list of them.
    """

    cells: tuple[int, ...] = field(compare=False)
    to_move: int
    # The bitboards of the cells: equal cells, equal bitboards.
    _side1: int = field(init=False, repr=False)
    _side2: int = field(init=False, repr=False)

    def __post_init__(self) -> None:
        if not isinstance(self.cells, tuple):
            raise TypeError(f"cells are a tuple of 64 ints, not {type(self.cells).__name__}")
        if len(self.cells) != 64:
            raise ValueError(f"a position has 64 cells, not {len(self.cells)}")
        discs = rules_native.discs_of(self.cells)
        if discs is None:
            bad = [v for v in self.cells if type(v) is not int or v not in (EMPTY, *SIDES)]
            raise ValueError(f"cell value {bad[0]!r} is not 0, 1 or 2")
        if type(self.to_move) is not int or self.to_move not in SIDES:
            raise ValueError(f"side to move must be 1 or 2, not {self.to_move!r}")
        object.__setattr__(self, "_side1", discs[0])
        object.__setattr__(self, "_side2", discs[1])

    @classmethod
    def from_string(cls, text: str, to_move: int | None = None) -> Position:
        """The position of a board string: 65 characters (the squares a1..h8,
        then the side to move), or 64 and `to_move`; see flipcore.game.notation."""
        from flipcore.game.notation import parse_board_string

        return parse_board_string(text, to_move)

    def __str__(self) -> str:
        """The board drawn with a..h across, 1..8 down, and the side to move."""
        from flipcore.draw.text import draw_board

        return draw_board(self)

    def __repr__(self) -> str:
        from flipcore.game.notation import board_string

        return f"Position.from_string({board_string(self, with_side=True)!r})"

    @classmethod
    def from_board(cls, board: Sequence[Sequence[int]], to_move: int) -> Position:
        """The position of an 8x8 board indexed [row][col], with `to_move` to play."""
        if len(board) != 8 or any(len(row) != 8 for row in board):
            raise ValueError("a board is 8 rows of 8 cells")
        return cls(tuple(int(v) for row in board for v in row), to_move)

    def board(self) -> list[list[int]]:
        """The board as the engine takes it: 8 fresh lists of 8 ints, [row][col]."""
        return [list(self.cells[r * 8 : r * 8 + 8]) for r in range(8)]

    def at(self, move: Move) -> int:
        """The cell of square (col, row)."""
        col, row = move
        return self.cells[row * 8 + col]

    def _repr_svg_(self) -> str:
        """The board as SVG, which notebooks show in place of the text form."""
        from flipcore.draw.svg import board

        return board(self)


def position_of_discs(side1: int, side2: int, to_move: int) -> Position:
    """The position of two bitboards that the native rules made (so disjoint),
    with `to_move` (1 or 2) to play: nothing left to check or convert twice."""
    position = object.__new__(Position)
    setattr_ = object.__setattr__
    setattr_(position, "cells", rules_native.cells_of(side1, side2))
    setattr_(position, "to_move", to_move)
    setattr_(position, "_side1", side1)
    setattr_(position, "_side2", side2)
    return position


def start_position() -> Position:
    """The standard start: d4 and e5 side 2, d5 and e4 side 1, side 1 to move."""
    cells = [EMPTY] * 64
    cells[3 * 8 + 3] = cells[4 * 8 + 4] = 2
    cells[3 * 8 + 4] = cells[4 * 8 + 3] = 1
    return Position(tuple(cells), 1)


def empties(position: Position) -> int:
    """The number of empty squares (counted on the position's bitboards)."""
    return 64 - (position._side1 | position._side2).bit_count()


def disc_counts(position: Position) -> tuple[int, int]:
    """The number of discs of side 1 and of side 2."""
    if not isinstance(position, Position):
        raise TypeError(f"expected a Position, not {type(position).__name__}")
    return position._side1.bit_count(), position._side2.bit_count()
