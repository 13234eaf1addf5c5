"""The rules of Reversi on a Position: legal moves, flips, passes and the end.

These agree with the engine square for square: a move is legal when it turns
over at least one disc. The engine itself never passes; here a side without a
legal move passes when the other side can still move, and the game ends when
neither side can.

The work is native (_flipcore_rules), on the bitboards every Position keeps;
this module checks the arguments and words the errors.
"""

from __future__ import annotations

from flipcore.game.notation import SIDE_LETTERS, square_name
from flipcore.game.position import Move, Position, disc_counts, opponent, position_of_discs
from flipcore.native import rules_native as native


def flips(position: Position, move: Move, side: int | None = None) -> list[Move]:
    """The discs that `side` (default: the side to move) would turn over by
    playing `move`, line by line in the order of the (dcol, drow) steps
    (1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1),
    outwards along each; empty when the square is taken or nothing is
    bracketed."""
    require_position(position)
    col, row = require_square(move)
    return native.flips(position._side1, position._side2, _side(position, side), row * 8 + col)


def legal_moves(position: Position, side: int | None = None) -> list[Move]:
    """The squares `side` (default: the side to move) may play, row by row
    (a1..h1, then a2..h2, ...), the order in which the engine generates them."""
    require_position(position)
    return native.legal_moves(position._side1, position._side2, _side(position, side))


def is_legal(position: Position, move: Move) -> bool:
    """Whether the side to move may play `move`."""
    return bool(flips(position, move))


def play(position: Position, move: Move) -> Position:
    """The position after the side to move plays `move`, with the opponent to move.

    Raises ValueError for an illegal move or one off the board, TypeError for
    anything but a (col, row) pair of ints. The opponent may then have to
    pass: see `must_pass`.
    """
    require_position(position)
    col, row = require_square(move)
    after = native.play(position._side1, position._side2, position.to_move, col, row)
    if after is None:
        raise ValueError(f"{move} is not a legal move for side {position.to_move}")
    return position_of_discs(after[0], after[1], 3 - position.to_move)


def play_checked(position: Position, move: Move) -> Position:
    """`play` for a Position and a move of two ints that were checked already
    (the search's moves, checked against the rules as they come from the
    module): no second look at the arguments' types. A move that is not
    legal is still refused, with ValueError."""
    after = native.play(position._side1, position._side2, position.to_move, move[0], move[1])
    if after is None:
        raise ValueError(f"{move} is not a legal move for side {position.to_move}")
    return position_of_discs(after[0], after[1], 3 - position.to_move)


def must_pass(position: Position) -> bool:
    """Whether the side to move has no legal move while the other side has one."""
    return turn(position) == native.PASSES


def turn(position: Position) -> int:
    """What the side to move does next: _flipcore_rules.MOVES (it has a legal
    move), PASSES (only the other side has one) or GAME_OVER."""
    require_position(position)
    return native.turn(position._side1, position._side2, position.to_move)


def pass_turn(position: Position) -> Position:
    """The same discs with the other side to move; ValueError when the side
    to move has a legal move, since a side that can move may not pass."""
    moves = legal_moves(position)
    if moves:
        side = SIDE_LETTERS[position.to_move]
        raise ValueError(f"{side} may not pass: it has legal moves ({square_name(moves[0])} first)")
    return position_of_discs(position._side1, position._side2, opponent(position.to_move))


def settle(position: Position) -> Position:
    """`position`, with the turn passed when the side to move has no legal move
    and the game is not over: the position in which the next move is played."""
    if turn(position) == native.PASSES:
        return position_of_discs(position._side1, position._side2, opponent(position.to_move))
    return position


def require_position(position: object) -> None:
    """TypeError unless `position` is a Position: a board list or a board
    string must be converted first (Position.from_board, from_string)."""
    if not isinstance(position, Position):
        raise TypeError(f"expected a Position, not {type(position).__name__}")


def require_square(move: object) -> Move:
    """`move` as a square: TypeError unless it is a pair of ints, ValueError
    unless both are 0..7."""
    if type(move) is tuple and len(move) == 2:  # the common case, checked at once
        col, row = move
        if type(col) is int and type(row) is int and 0 <= col < 8 and 0 <= row < 8:
            return move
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
    return turn(position) == native.GAME_OVER


def winner(position: Position) -> int:
    """The side with more discs in a finished game, or 0 for a draw.

    Raises ValueError while the game can go on, so that a running game is
    never mistaken for a decided one.
    """
    if not is_game_over(position):
        raise ValueError("the game is not over")
    ones, twos = disc_counts(position)
    return 1 if ones > twos else 2 if twos > ones else 0
