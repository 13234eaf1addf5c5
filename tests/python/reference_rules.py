"""The rules of Reversi walked square by square: the reference that the
package's bitboard rules (flipcore.game.rules, on _flipcore_rules) are checked
against. It is the package's first, pure-Python form of the rules, kept for
its plainness: each direction walked on its own, cell by cell.

A move is legal when it turns over at least one disc; a side without a legal
move passes when the other side can still move, and the game ends when
neither side can.
"""

from __future__ import annotations

from flipcore.game.notation import SIDE_LETTERS, square_name
from flipcore.game.position import EMPTY, Move, Position, opponent

DIRECTIONS = ((1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1))


def flips(position: Position, move: Move, side: int | None = None) -> list[Move]:
    """The discs that `side` (default: the side to move) would turn over by
    playing `move`; empty when the square is taken or nothing is bracketed."""
    require_position(position)
    return _flips(position, require_square(move), _side(position, side))


def _flips(position: Position, move: Move, mover: int) -> list[Move]:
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
    require_position(position)
    mover = _side(position, side)
    return [(c, r) for r in range(8) for c in range(8) if _flips(position, (c, r), mover)]


def is_legal(position: Position, move: Move) -> bool:
    """Whether the side to move may play `move`."""
    return bool(flips(position, move))


def play(position: Position, move: Move) -> Position:
    """The position after the side to move plays `move`, with the opponent to move.

    Raises ValueError for an illegal move or one off the board, TypeError for
    anything but a (col, row) pair of ints. The opponent may then have to
    pass: see `must_pass`.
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
    """The same discs with the other side to move; ValueError when the side
    to move has a legal move, since a side that can move may not pass."""
    moves = legal_moves(position)
    if moves:
        side = SIDE_LETTERS[position.to_move]
        raise ValueError(f"{side} may not pass: it has legal moves ({square_name(moves[0])} first)")
    return Position(position.cells, opponent(position.to_move))


def settle(position: Position) -> Position:
    """`position`, with the turn passed when the side to move has no legal move
    and the game is not over: the position in which the next move is played."""
    if not legal_moves(position) and not is_game_over(position):
        return pass_turn(position)
    return position


def require_position(position: object) -> None:
    """TypeError unless `position` is a Position: a board list or a board
    string must be converted first (Position.from_board, from_string)."""
    if not isinstance(position, Position):
        raise TypeError(f"expected a Position, not {type(position).__name__}")


def require_square(move: object) -> Move:
    """`move` as a square: TypeError unless it is a pair of ints, ValueError
    unless both are 0..7."""
    if (
        not isinstance(move, tuple)
        or len(move) != 2
        or not all(isinstance(v, int) and not isinstance(v, bool) for v in move)
    ):
        raise TypeError(f"a move is a (col, row) tuple of two ints, not {move!r}")
    col, row = move
    if not (0 <= col < 8 and 0 <= row < 8):
        raise ValueError(f"{move} is not a square: col and row go from 0 to 7")
    return (col, row)


def _side(position: Position, side: int | None) -> int:
    if side is None:
        return position.to_move
    if type(side) is not int or side not in (1, 2):
        raise ValueError(f"a side is 1 or 2, not {side!r}")
    return side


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


def final_score(position: Position) -> tuple[int, int]:
    """The score of a finished game as tournaments count it: the discs of
    side 1 and side 2, with the empty squares given to the winner (split
    evenly in a draw). ValueError while the game can go on."""
    side = winner(position)
    ones, twos = disc_counts(position)
    empty = 64 - ones - twos
    if side == 1:
        return ones + empty, twos
    if side == 2:
        return ones, twos + empty
    return ones + empty // 2, twos + empty - empty // 2


def disc_counts(position: Position) -> tuple[int, int]:
    """The number of discs of side 1 and of side 2, counted on the cells."""
    return position.cells.count(1), position.cells.count(2)
