"""A plain minimax with passes: the exact result of a position, for checking
the solver and the exact answers. No pruning, no ordering: slow, and so only
for positions with few empty squares; a memo keeps transpositions cheap."""

from __future__ import annotations

from functools import cache

from flipcore import Position, is_game_over, legal_moves, pass_turn, play, result_of


@cache
def exact_margin(position: Position) -> int:
    """X's final discs minus O's under perfect play, empty squares to the
    winner: a side without a move passes, two passes end the game."""
    if is_game_over(position):
        return result_of(position).margin
    moves = legal_moves(position)
    if not moves:
        return exact_margin(pass_turn(position))
    margins = [exact_margin(play(position, move)) for move in moves]
    return max(margins) if position.to_move == 1 else min(margins)
