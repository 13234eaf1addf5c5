"""The engine: searches through `_flipcore`, whose table an AI data file keeps.

The module keeps one set of position keys and one transposition table for the
whole process. An Engine loads them from its file when it is created and
writes them back on `save()` and `close()`, so each run starts with what the
earlier ones computed. The file's safety (the check before loading, the
lock, the process's one table, saving at exit) is `AiDataSession`'s; every
answer is checked against the rules before it is returned.

Values are seen from side 1 (positive favours side 1), as the module gives them;
`flipcore.engine.search.answers` explains their scale. The answers themselves (passes,
verified ties, the principal variation) are worked out by `flipcore.engine.search`,
which the worker engine shares.
"""

from __future__ import annotations

import dataclasses
import enum
import os
import random
import sys
import tempfile
import weakref
from pathlib import Path
from types import TracebackType


from flipcore import native
from flipcore.engine.ai_data_session import AiDataSession, Notify, default_ai_data_path, header_count
from flipcore.aidata import FileReport
from flipcore.aidata.budget import DEFAULT_BUDGET_BYTES
from flipcore.game.position import Position
from flipcore.game.rules import require_position
from flipcore.engine.endgame import EXACT_EMPTIES
from flipcore.engine.limits import DEFAULT_DEPTH, check_depth, check_exact_empties, check_seconds
from flipcore.engine.search import (
    CheckedSearch,
    Context,
    MoveValue,
    SearchResult,
    StoredDepths,
    answer,
    best_first,
    each_move_value,
    within_budget,
)

__all__ = ["Engine"]


class DefaultFile(enum.Enum):
    """`Engine()` without a path: the package's usual file,
    `default_ai_data_path()` (None instead means no file at all)."""

    DEFAULT = enum.auto()


class Engine:
    """The search engine bound to one AI data file.

    Create it with the file's path (by default the package's usual file,
    `flipcore.default_ai_data_path()`; None: no file, fresh keys, nothing
    saved) and the default search depth; use it as a context manager, or call
    `close()`, so the table is saved. An engine dropped without `close()`, or
    still open when the interpreter exits, is closed (and saved) then.

    The file is checked first: one that is not AI data, or damaged AI data,
    raises AiDataTargetError and is never written. With `autosave` (the
    default) the engine holds the file's lock until it closes, so a second
    writer, here or in another process, gets AiDataLocked naming this
    process; with `autosave=False` it is read-only: it takes no lock and
    never writes. The module's table belongs to the process, so only one
    Engine is open at a time in it; each starts from exactly its own file.

    `budget`: the file's size budget in bytes (default DEFAULT_BUDGET_BYTES,
    256 MB; 0 or None: unlimited). A save that leaves the file over it trims
    the file to the deepest entries that fit, and says what it dropped.

    `notify` receives one-line notices about loads and saves big enough to
    take a noticeable time, and about trims. With an `rng`, `best_moves` picks its `best` at
    random among the moves verified to tie for the best value (seeded:
    repeatable).
    """

    path: Path | None
    depth: int
    autosave: bool
    rng: random.Random | None

    def __init__(
        self,
        ai_data: str | os.PathLike[str] | None | DefaultFile = DefaultFile.DEFAULT,
        depth: int = DEFAULT_DEPTH,
        autosave: bool = True,
        *,
        notify: Notify | None = None,
        rng: random.Random | None = None,
        exact_empties: int = EXACT_EMPTIES,
        budget: int | None = DEFAULT_BUDGET_BYTES,
    ) -> None:
        check_depth(depth)
        # At most this many empty squares, answers are the endgame solver's
        # exact ones (0: never).
        self.exact_empties = check_exact_empties(exact_empties)
        if ai_data is DefaultFile.DEFAULT:
            ai_data = default_ai_data_path()
        self.path = None if ai_data is None else Path(ai_data)
        self.depth = depth
        self.autosave = autosave
        self.rng = rng
        self._session = AiDataSession(self.path, writable=autosave, notify=notify, budget=budget)
        self._search = CheckedSearch(self._session)
        self._stored = StoredDepths()
        # Without an rng every answer has the same context.
        self._plain = Context(self._search, stored=self._stored, exact_empties=self.exact_empties)
        # Closes (and saves) the session when the engine is dropped or at exit;
        # it holds the session, never the engine, so the engine can be collected.
        self._finalizer = weakref.finalize(self, _close_left_open, self._session, autosave)

    def __enter__(self) -> Engine:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    @property
    def budget(self) -> int | None:
        """The AI data file's size budget in bytes (None: unlimited)."""
        return self._session.budget

    @property
    def ai_data_report(self) -> FileReport | None:
        """What the check at opening found in the file (kind, size, entries)."""
        return self._session.report

    def close(self) -> None:
        """Saves (with autosave, when a search has run since the last save)
        and releases the file and the process's table; safe to call twice."""
        if self._finalizer.detach() is None:
            return
        self._session.close(save=self.autosave)

    def save(self) -> bool:
        """Writes the keys and the table to the AI data file, creating its
        directory, if a search has run since the last save; True when it
        wrote. The module replaces the file atomically, so a failed save
        leaves the previous file intact. ReadOnlyAiData without autosave."""
        self._check_open()
        return self._session.save()

    def table_size(self) -> int:
        """The number of positions in the transposition table.

        Free when no search has run since the file was loaded or saved (the
        count is the file's); otherwise the module, which does not expose the
        count, writes the whole table to a scratch file and the count is read
        from its header: as costly as a save.
        """
        self._check_open()
        return table_size_of(self._session)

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
        engine's depth. Raises DamagedAiData when the table answers a move the
        rules refute.
        """
        self._check_open()
        require_position(position)
        context = self._context()
        if seconds is not None:
            if depth is not None:
                raise ValueError("give a depth or a time budget, not both")
            budget = check_seconds(seconds)
            # The solver gets half the budget; a solve that does not finish
            # leaves the rest to the engine's search.
            return within_budget(position, budget, dataclasses.replace(context, solve_seconds=budget / 2))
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
        require_position(position)
        depth = self.depth if depth is None else check_depth(depth)
        values = each_move_value(position, depth, self._search, self.exact_empties)
        return best_first(list(values), position.to_move)

    def _context(self) -> Context:
        if self.rng is None:
            return self._plain
        return Context(
            self._search, seed=self.rng.getrandbits(64), stored=self._stored, exact_empties=self.exact_empties
        )

    def _check_open(self) -> None:
        if not self._finalizer.alive:
            raise RuntimeError("the engine is closed")


def _close_left_open(session: AiDataSession, save: bool) -> None:
    """Closes the session of an engine that was dropped or is open at exit.
    Nobody is left to catch an error here, so it is reported in one line."""
    try:
        session.close(save=save)
    except Exception as e:
        print(f"flipcore: an engine left open could not save its AI data: {e}", file=sys.stderr)


def table_size_of(session: AiDataSession) -> int:
    """The entry count of the process's table, which `session` holds: the
    file's count when nothing changed since the load or the last save,
    otherwise from the header of a scratch copy of the whole table."""
    known = session.known_count()
    if known is not None:
        return known
    with tempfile.TemporaryDirectory(prefix="flipcore-") as scratch:
        path = Path(scratch) / "ai-data.bin"
        native.save(os.fsencode(path))
        return header_count(path)
