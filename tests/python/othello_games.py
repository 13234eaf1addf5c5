"""Games for the protocol and GGF tests, found by seeded random play."""

from __future__ import annotations

import functools
import random

from flipcore import legal_moves, pass_turn, play, start_position
from flipcore.game.position import Move
from flipcore.game.rules import is_game_over


def random_game(seed: int) -> list[Move | None]:
    """A random game to the end, passes included as None."""
    rng = random.Random(seed)
    position = start_position()
    moves: list[Move | None] = []
    while not is_game_over(position):
        legal = legal_moves(position)
        if not legal:
            moves.append(None)
            position = pass_turn(position)
            continue
        move = rng.choice(legal)
        moves.append(move)
        position = play(position, move)
    return moves


@functools.cache
def game_with_pass() -> tuple[Move | None, ...]:
    """The first seeded random game in which a side must pass."""
    for seed in range(5000):
        moves = random_game(seed)
        if None in moves:
            return tuple(moves)
    raise AssertionError("no random game with a pass in 5000 seeds")
