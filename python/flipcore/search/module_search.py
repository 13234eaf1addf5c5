"""The one way the package asks the module: a full-window search of a position.

Every search of the package goes through a `Searcher`, so the worker can wrap
the call with what it needs around an interruptible call, and tests can count
calls, without the answering code knowing.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Protocol

import _flipcore

from ..position import Move, Position


@dataclass(frozen=True)
class Raw:
    """The module's answer as it is: its move list and value (side 1's view)."""

    moves: list[Move]
    value: float


class Searcher(Protocol):
    def __call__(self, position: Position, depth: int, /) -> Raw: ...


def module_search(position: Position, depth: int) -> Raw:
    """`_flipcore.minimax_moves` with the full window -inf..+inf."""
    answer = _flipcore.minimax_moves(position.board(), position.to_move, depth, -math.inf, math.inf)
    return Raw(list(answer["moves"]), answer["val"])
