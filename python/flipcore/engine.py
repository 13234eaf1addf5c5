"""The engine: searches through `_flipcore`, which owns an AI data file.

The module keeps one set of position keys and one transposition table for the
whole process. An Engine loads them from its file when it is created and
writes them back on `save()` and `close()`, so each run starts with what the
earlier ones computed. Because that state is process-wide, only one Engine
may be open at a time.

Values are seen from side 1 (positive favours side 1), as the module gives them;
`flipcore.search.answers` explains their scale. The answers themselves (passes,
verified ties, the principal variation) are worked out by `flipcore.search`,
which the worker engine shares.
"""

from __future__ import annotations

import os
import random
import struct
import tempfile
from pathlib import Path
from types import TracebackType

import _flipcore

from .position import Position
from .search import (
    MAX_DEPTH,
    Context,
    MoveValue,
    SearchResult,
    StoredDepths,
    answer,
    best_first,
    check_depth,
    check_seconds,
    each_move_value,
    module_search,
    predict_next,
    within_budget,
)

__all__ = ["MAX_DEPTH", "Engine", "MoveValue", "SearchResult", "predict_next"]

# The AI data file stores its record count as a little-endian uint32 here.
_COUNT_OFFSET = 1058
_HEADER_BYTES = 1062

_open_engine: Engine | None = None


class Engine:
    """The search engine bound to one AI data file.

    Create it with the file's path and the default search depth; use it as a
    context manager, or call `close()`, so the table is saved. With
    `autosave=False` nothing is ever written unless `save()` is called.
    With an `rng`, `best_moves` picks its `best` at random among the moves
    verified to tie for the best value (seeded: repeatable).
    """

    path: Path
    depth: int
    autosave: bool
    rng: random.Random | None

    def __init__(
        self,
        ai_data: str | os.PathLike[str],
        depth: int = 4,
        autosave: bool = True,
        *,
        rng: random.Random | None = None,
    ) -> None:
        global _open_engine
        check_depth(depth)
        if _open_engine is not None:
            raise RuntimeError(f"an Engine is already open on {_open_engine.path}; close it first")
        self.path = Path(ai_data)
        self.depth = depth
        self.autosave = autosave
        self.rng = rng
        self._stored = StoredDepths()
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
        """The honest answer for the side to move (see `SearchResult`).

        With `seconds`, searches depth 1, 2, ... and stops before a depth whose
        predicted time would overrun the budget (at least depth 1 is always
        searched, and never more plies than empty squares); the result
        reports the depth reached. A module call cannot be interrupted here,
        so a depth can take longer than predicted: the worker engine keeps a
        budget as a hard limit. Otherwise searches at `depth`, by default the
        engine's depth.
        """
        self._check_open()
        context = self._context()
        if seconds is not None:
            if depth is not None:
                raise ValueError("give a depth or a time budget, not both")
            return within_budget(position, check_seconds(seconds), context)
        depth = self.depth if depth is None else check_depth(depth)
        return answer(position, depth, context).result

    def move_values(self, position: Position, depth: int | None = None) -> list[MoveValue]:
        """The value of every legal move at `depth` (default: the engine's),
        best first for the side to move; ties keep the row-by-row order.

        Each child is searched one ply shallower with the opponent to move and
        the full window, so the values are those the root search compares,
        exactly (depth 1 gives each child's static evaluation). The children
        share the table with the root search: a child the table knows deeper
        is answered from it.
        """
        self._check_open()
        depth = self.depth if depth is None else check_depth(depth)
        return best_first(list(each_move_value(position, depth, module_search)), position.to_move)

    def _context(self) -> Context:
        seed = None if self.rng is None else self.rng.getrandbits(64)
        return Context(module_search, seed=seed, stored=self._stored)

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("the engine is closed")
