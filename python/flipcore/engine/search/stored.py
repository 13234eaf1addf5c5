"""Telling when the table answered a shallower question with a deeper result.

The module never says whether the root came from its table. But a position
searched with the full window is stored as an exact entry of that depth, and
a later probe of that position at any smaller depth is answered by that
entry, with its value and moves unchanged. So an engine that remembers its
own deepest root answers can recognise one coming back at a smaller depth:
same position, same value, same moves. Entries loaded from the AI data file,
or made as inner nodes of other searches, stay invisible to this.
"""

from __future__ import annotations

from collections import OrderedDict

from flipcore.game.position import Move, Position

# Enough for every root of long analysis sessions; the oldest go first.
DEFAULT_CAPACITY = 4096


class StoredDepths:
    """The deepest full-window answer this engine gave for each recent root."""

    def __init__(self, capacity: int = DEFAULT_CAPACITY) -> None:
        self._capacity = capacity
        # Keyed by the position's bitboards and side, which hash without a
        # call into Python; in recency order, the oldest first.
        self._answers: OrderedDict[tuple[int, int, int], tuple[int, float, tuple[Move, ...]]] = (
            OrderedDict()
        )

    def note(self, position: Position, depth: int, value: float, moves: list[Move]) -> int | None:
        """Records an answer and returns the deeper depth it came from, if known."""
        answers = self._answers
        key = (position._side1, position._side2, position.to_move)
        known = answers.get(key)
        if known is not None:
            answers.move_to_end(key)
            if known[0] > depth and known[1] == value and known[2] == tuple(moves):
                return known[0]
        # Otherwise this is the deepest answer known: a deeper one that differs
        # was overwritten in the table since.
        if depth <= 1:
            # No later question is shallower than depth 1, so a depth-1 answer
            # is never needed: only the stale deeper one goes. (Keeping it
            # would be most of a depth-1 answer's cost.)
            if known is not None:
                del answers[key]
            return None
        answers[key] = (depth, value, tuple(moves))
        if len(answers) > self._capacity:
            answers.popitem(last=False)
        return None

    def forget(self) -> None:
        """Drops everything, for a table that was emptied or replaced."""
        self._answers.clear()
