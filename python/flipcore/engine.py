"""The engine: searches through `_flipcore`, which owns an AI data file.

The module keeps one set of position keys and one transposition table for the
whole process. An Engine loads them from its file when it is created and
writes them back on `save()` and `close()`, so each run starts with what the
earlier ones computed. Because that state is process-wide, only one Engine
may be open at a time.

Values are seen from side 1 (positive favours side 1), as the module gives them.
"""

from __future__ import annotations

import math
import os
import struct
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from types import TracebackType

import _flipcore

from .position import Move, Position
from .rules import legal_moves, play

# The AI data file stores its record count as a little-endian uint32 here.
_COUNT_OFFSET = 1058
_HEADER_BYTES = 1062

# Deepening stops when the next depth is predicted to overrun the budget. The
# prediction multiplies the last depth's time by the growth of the last two;
# tiny timings are noise, so the growth is kept within these bounds.
_MIN_GROWTH = 1.5
_MAX_GROWTH = 30.0


@dataclass(frozen=True)
class SearchResult:
    """The engine's answer: every move reaching the best value, the value (seen
    from side 1), the depth searched and the wall time it took.

    The first move is the one whose value the search proved; a later one
    may be listed because a cut-off bounded it at that same value, so it is
    at most as good. `moves` is empty when the side to move has no legal
    move; `value` is then the engine's evaluation of a finished game.
    """

    moves: list[Move]
    value: float
    depth: int
    seconds: float


@dataclass(frozen=True)
class MoveValue:
    """One legal move with the value of the position it leads to (side 1's view)."""

    move: Move
    value: float


_open_engine: Engine | None = None


class Engine:
    """The search engine bound to one AI data file.

    Create it with the file's path and the default search depth; use it as a
    context manager, or call `close()`, so the table is saved. With
    `autosave=False` nothing is ever written unless `save()` is called.
    """

    path: Path
    depth: int
    autosave: bool

    def __init__(self, ai_data: str | os.PathLike[str], depth: int = 4, autosave: bool = True) -> None:
        global _open_engine
        _check_depth(depth)
        if _open_engine is not None:
            raise RuntimeError(f"an Engine is already open on {_open_engine.path}; close it first")
        self.path = Path(ai_data)
        self.depth = depth
        self.autosave = autosave
        self._closed = False
        _flipcore.init(os.fsencode(self.path))
        _open_engine = self

    def __enter__(self) -> Engine:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def close(self) -> None:
        """Saves (when autosave is on) and releases the engine; safe to call twice."""
        global _open_engine
        if self._closed:
            return
        try:
            if self.autosave:
                self.save()
        finally:
            self._closed = True
            if _open_engine is self:
                _open_engine = None

    def save(self) -> None:
        """Writes the keys and the table to the AI data file, creating its
        directory. The module replaces the file atomically, so a failed save
        leaves the previous file intact."""
        self._check_open()
        self.path.parent.mkdir(parents=True, exist_ok=True)
        _flipcore.save(os.fsencode(self.path))

    def table_size(self) -> int:
        """The number of positions in the transposition table.

        The module does not expose the count, so the table is written to a
        scratch file and the count read from its header.
        """
        self._check_open()
        with tempfile.TemporaryDirectory(prefix="flipcore-") as scratch:
            path = os.path.join(scratch, "ai-data.bin")
            _flipcore.save(os.fsencode(path))
            with open(path, "rb") as f:
                header = f.read(_HEADER_BYTES)
        if len(header) < _HEADER_BYTES:
            raise OSError("the scratch AI data file is truncated")
        (count,) = struct.unpack_from("<I", header, _COUNT_OFFSET)
        return int(count)

    def best_moves(
        self, position: Position, depth: int | None = None, seconds: float | None = None
    ) -> SearchResult:
        """The best moves for the side to move.

        With `seconds`, searches depth 1, 2, ... and stops before a depth whose
        predicted time would overrun the budget (at least depth 1 is always
        searched, and never more plies than empty squares); the result
        reports the depth reached. Otherwise searches at `depth`, by default
        the engine's depth.
        """
        self._check_open()
        if seconds is not None:
            if depth is not None:
                raise ValueError("give a depth or a time budget, not both")
            return self._deepen(position, seconds)
        depth = self.depth if depth is None else depth
        _check_depth(depth)
        return self._search(position, depth)

    def move_values(self, position: Position, depth: int | None = None) -> list[MoveValue]:
        """The value of every legal move at `depth` (default: the engine's),
        best first for the side to move; ties keep the row-by-row order.

        Each child is searched one ply shallower with the opponent to move, so
        the values are those the root search compares (depth 1 gives each
        child's static evaluation). The children share the table with the
        root search: a child the table knows deeper is answered from it.
        """
        self._check_open()
        depth = self.depth if depth is None else depth
        _check_depth(depth)
        if depth == 0:
            raise ValueError("move values need a depth of at least 1")
        values = []
        for move in legal_moves(position):
            child = play(position, move)
            result = _flipcore.minimax_moves(child.board(), child.to_move, depth - 1, -math.inf, math.inf)
            values.append(MoveValue(move, result["val"]))
        sign = -1.0 if position.to_move == 1 else 1.0
        values.sort(key=lambda mv: sign * mv.value)
        return values

    def _search(self, position: Position, depth: int) -> SearchResult:
        began = time.perf_counter()
        result = _flipcore.minimax_moves(position.board(), position.to_move, depth, -math.inf, math.inf)
        took = time.perf_counter() - began
        return SearchResult(list(result["moves"]), result["val"], depth, took)

    def _deepen(self, position: Position, seconds: float) -> SearchResult:
        if not seconds > 0:
            raise ValueError(f"the time budget must be positive, not {seconds}")
        began = time.perf_counter()
        deepest = max(1, position.cells.count(0))
        times: list[float] = []
        result = self._search(position, 1)
        times.append(result.seconds)
        while result.depth < deepest and result.moves:
            spent = time.perf_counter() - began
            if spent + predict_next(times) > seconds:
                break
            result = self._search(position, result.depth + 1)
            times.append(result.seconds)
        return SearchResult(result.moves, result.value, result.depth, time.perf_counter() - began)

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("the engine is closed")


def predict_next(times: list[float]) -> float:
    """The predicted time of the next depth from the times of those so far:
    the last time multiplied by the growth between the last two."""
    last = times[-1]
    if len(times) < 2 or times[-2] <= 0:
        return last * _MAX_GROWTH
    growth = min(_MAX_GROWTH, max(_MIN_GROWTH, last / times[-2]))
    return last * growth


def _check_depth(depth: int) -> None:
    # A negative depth never reaches the engine's leaf test and would search to
    # the end of every line.
    if isinstance(depth, bool) or not isinstance(depth, int) or depth < 0:
        raise ValueError(f"the depth must be an int of 0 or more, not {depth!r}")
