"""Simple opponents for self-play: a random player and a greedy one."""

from __future__ import annotations

import random

from flipcore.game.position import Move, Position
from flipcore.game.rules import flips, legal_moves


def random_move(position: Position, rng: random.Random) -> Move:
    """Any legal move, uniformly; the side to move must have one."""
    return rng.choice(_moves_of(position))


def greedy_move(position: Position) -> Move:
    """The move that turns over the most discs; ties go to the first square
    in a1, b1, ..., h8 order."""
    return max(_moves_of(position), key=lambda m: (len(flips(position, m)), -(m[1] * 8 + m[0])))


def _moves_of(position: Position) -> list[Move]:
    moves = legal_moves(position)
    if not moves:
        raise ValueError(f"side {position.to_move} has no legal move")
    return moves
