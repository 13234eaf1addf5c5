"""The positions of an opening book: every position within a number of plies.

From the start, or from the games of a collection, each position reached
after at most `plies` moves is listed once, in the order first met (breadth
first from the start). Passes do not count as plies; positions where the
game is over have nothing to search and are left out.
"""

from __future__ import annotations

from collections.abc import Iterable

from flipcore.game.position import Position, start_position
from flipcore.game.rules import is_game_over, legal_moves, play, settle
from flipcore.formats.collection import GameRecord

# The shallowest entries a book keeps. A book's searches fill the table with
# the entries of every depth they pass through, most of them of depth 1 or 2
# (nine in ten at depth 10), which the engine computes again in microseconds:
# kept, they would take the budget's room from the deep ones the book is for.
BOOK_MIN_DEPTH = 4


def reachable_positions(plies: int) -> list[Position]:
    """Every position reachable in at most `plies` moves from the start."""
    if plies < 0:
        raise ValueError(f"the number of plies must be 0 or more, not {plies}")
    layer = [settle(start_position())]
    seen = set(layer)
    out = list(layer)
    for _ in range(plies):
        following: list[Position] = []
        for position in layer:
            for move in legal_moves(position):
                child = settle(play(position, move))
                if child not in seen and not is_game_over(child):
                    seen.add(child)
                    following.append(child)
        out.extend(following)
        layer = following
    return out


def game_positions(games: Iterable[GameRecord], plies: int) -> list[Position]:
    """The positions of the first `plies` moves of the games (before each
    move and after the last of them), each once, in the games' order."""
    seen: set[Position] = set()
    out: list[Position] = []
    for game in games:
        for position in game.replay().positions[: plies + 1]:
            if position not in seen and not is_game_over(position):
                seen.add(position)
                out.append(position)
    return out
