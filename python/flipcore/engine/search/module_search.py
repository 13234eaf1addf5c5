"""The one way the package asks the module: a full-window search of a position
(or, for batch analysis's root searches, one within a window).

Every search of the engines goes through a `Searcher`, so they can check the
answers against the rules and the worker can make the call interruptible,
without the answering code knowing.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Protocol


from flipcore import native
from flipcore.engine.ai_data_session import AiDataSession, DamagedAiData
from flipcore.engine.answer_check import checked_moves
from flipcore.game.position import Move, Position


@dataclass(frozen=True)
class Raw:
    """The module's answer as it is: its move list and value (side 1's view)."""

    moves: list[Move]
    value: float


class Searcher(Protocol):
    def __call__(self, position: Position, depth: int, /) -> Raw: ...


def module_search(position: Position, depth: int, alpha: float = -math.inf, beta: float = math.inf) -> Raw:
    """The module's search of `position` to `depth`, with the full window
    unless given one (see `native.search`)."""
    c = position.cells  # the board as rows, [row][col], that the module reads and keeps none of
    rows = (c[0:8], c[8:16], c[16:24], c[24:32], c[32:40], c[40:48], c[48:56], c[56:64])
    moves, value = native.search(rows, position.to_move, depth, alpha, beta)
    return Raw(moves, value)


class CheckedSearch:
    """`module_search` on the table of an `AiDataSession`, every answer checked
    against the rules: a move the rules refute means the AI data is damaged,
    reported as DamagedAiData naming the file (which is then never saved)."""

    def __init__(self, session: AiDataSession) -> None:
        self._session = session

    def __call__(self, position: Position, depth: int, /) -> Raw:
        self._session.searching()
        raw = module_search(position, depth)
        try:
            moves = checked_moves(position, depth, raw.moves, raw.value, self._session.path)
        except DamagedAiData as e:
            raise self._session.damaged(e) from None
        return raw if moves is raw.moves else Raw(moves, raw.value)
