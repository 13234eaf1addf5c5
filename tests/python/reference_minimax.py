"""A plain minimax with passes: the exact result of a position, for checking
the solver and the exact answers. It plays the rules out on its own, square
by square (it shares no code with the package), with no pruning and no
ordering: slow, and so only for positions with few empty squares; a memo keeps
transpositions cheap (clear it after a large position: `reference_margin.cache_clear()`)."""

from __future__ import annotations

import functools

from flipcore.game.position import Move, Position

STEPS = ((1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1))



def _flipped(cells: tuple[int, ...], square: int, mover: int) -> list[int]:
    if cells[square] != 0:
        return []
    col, row = square % 8, square // 8
    turned: list[int] = []
    for dc, dr in STEPS:
        run, c, r = [], col + dc, row + dr
        while 0 <= c < 8 and 0 <= r < 8 and cells[r * 8 + c] == 3 - mover:
            run.append(r * 8 + c)
            c, r = c + dc, r + dr
        if run and 0 <= c < 8 and 0 <= r < 8 and cells[r * 8 + c] == mover:
            turned += run
    return turned


def _children(cells: tuple[int, ...], mover: int) -> dict[int, tuple[int, ...]]:
    out = {}
    for square in (i for i, v in enumerate(cells) if v == 0):
        turned = _flipped(cells, square, mover)
        if turned:
            board = list(cells)
            for i in (square, *turned):
                board[i] = mover
            out[square] = tuple(board)
    return out


@functools.cache
def reference_margin(cells: tuple[int, ...], mover: int) -> int:
    """Plain minimax with passes, from X's view; the empties go to the winner."""
    children = _children(cells, mover)
    if not children:
        if _children(cells, 3 - mover):
            return reference_margin(cells, 3 - mover)
        x, o = cells.count(1), cells.count(2)
        empty = 64 - x - o
        return x - o + (empty if x > o else -empty if o > x else 0)
    values = [reference_margin(child, 3 - mover) for child in children.values()]
    return max(values) if mover == 1 else min(values)


def reference_moves(position: Position) -> dict[Move, int]:
    return {
        (q % 8, q // 8): reference_margin(child, 3 - position.to_move)
        for q, child in _children(position.cells, position.to_move).items()
    }


def exact_margin(position: Position) -> int:
    """X's final discs minus O's under perfect play, empty squares to the
    winner: a side without a move passes, two passes end the game."""
    return reference_margin(position.cells, position.to_move)
