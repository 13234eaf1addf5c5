"""The rules of Reversi on a Position: legal moves, flips, passes and the end.

These agree with the engine square for square: a move is legal when it turns
over at least one disc. The engine itself never passes; here a side without a
legal move passes when the other side can still move, and the game ends when
neither side can.
"""

from __future__ import annotations

from .position import EMPTY, Move, Position, disc_counts, opponent

DIRECTIONS = ((1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1))


def flips(position: Position, move: Move, side: int | None = None) -> list[Move]:
    """The discs that `side` (default: the side to move) would turn over by
    playing `move`; empty when the square is taken or nothing is bracketed."""
    mover = position.to_move if side is None else side
    col, row = move
    cells = position.cells
    if cells[row * 8 + col] != EMPTY:
        return []
    other = opponent(mover)
    turned: list[Move] = []
    for dcol, drow in DIRECTIONS:
        run: list[Move] = []
        c, r = col + dcol, row + drow
        while 0 <= c < 8 and 0 <= r < 8 and cells[r * 8 + c] == other:
            run.append((c, r))
            c, r = c + dcol, r + drow
        if run and 0 <= c < 8 and 0 <= r < 8 and cells[r * 8 + c] == mover:
            turned.extend(run)
    return turned


def legal_moves(position: Position, side: int | None = None) -> list[Move]:
    """The squares `side` (default: the side to move) may play, row by row
    (a1..h1, then a2..h2, ...), the order in which the engine generates them."""
    return [(c, r) for r in range(8) for c in range(8) if flips(position, (c, r), side)]


def is_legal(position: Position, move: Move) -> bool:
    """Whether the side to move may play `move`."""
    return bool(flips(position, move))


def play(position: Position, move: Move) -> Position:
    """The position after the side to move plays `move`, with the opponent to move.

    Raises ValueError for an illegal move. The opponent may then have to pass:
    see `must_pass`.
    """
    turned = flips(position, move)
    if not turned:
        raise ValueError(f"{move} is not a legal move for side {position.to_move}")
    cells = list(position.cells)
    for col, row in (move, *turned):
        cells[row * 8 + col] = position.to_move
    return Position(tuple(cells), opponent(position.to_move))


def must_pass(position: Position) -> bool:
    """Whether the side to move has no legal move while the other side has one."""
    return not legal_moves(position) and bool(legal_moves(position, opponent(position.to_move)))


def pass_turn(position: Position) -> Position:
    """The same discs with the other side to move."""
    return Position(position.cells, opponent(position.to_move))


def settle(position: Position) -> Position:
    """`position`, with the turn passed when the side to move has no legal move
    and the game is not over: the position in which the next move is played."""
    if not legal_moves(position) and not is_game_over(position):
        return pass_turn(position)
    return position


def is_game_over(position: Position) -> bool:
    """Whether neither side has a legal move (a full board is one such case)."""
    return not legal_moves(position, 1) and not legal_moves(position, 2)


def winner(position: Position) -> int:
    """The side with more discs in a finished game, or 0 for a draw.

    Raises ValueError while the game can go on, so that a running game is
    never mistaken for a decided one.
    """
    if not is_game_over(position):
        raise ValueError("the game is not over")
    ones, twos = disc_counts(position)
    return 1 if ones > twos else 2 if twos > ones else 0
