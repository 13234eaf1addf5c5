"""The engine: searches through `_flipcore`, whose table an AI data file keeps.

The module keeps one set of position keys and one transposition table for the
whole process. An Engine loads them from its file when it is created and
writes them back on `save()` and `close()`, so each run starts with what the
earlier ones computed. The file's safety (the check before loading, the
lock, the process's one table, saving at exit) is `AiDataSession`'s; every
answer is checked against the rules before it is returned.

Values are seen from side 1 (positive favours side 1), as the module gives them.
"""

from __future__ import annotations

import math
import os
import sys
import tempfile
import time
import weakref
from dataclasses import dataclass
from pathlib import Path
from types import TracebackType

import _flipcore

from .ai_data_file import AiDataSession, DamagedAiData, Notify, header_count
from .aidata import FileReport
from .answer_check import checked_moves
from .position import Move, Position
from .rules import legal_moves, play, require_position

MAX_DEPTH = 64
"""The deepest search: no game has more plies than the board has squares."""

DEFAULT_DEPTH = 4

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


class Engine:
    """The search engine bound to one AI data file.

    Create it with the file's path (None: no file, fresh keys, nothing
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

    `notify` receives one-line notices about loads and saves big enough to
    take a noticeable time.
    """

    path: Path | None
    depth: int
    autosave: bool

    def __init__(
        self,
        ai_data: str | os.PathLike[str] | None,
        depth: int = DEFAULT_DEPTH,
        autosave: bool = True,
        *,
        notify: Notify | None = None,
    ) -> None:
        check_depth(depth)
        self.path = None if ai_data is None else Path(ai_data)
        self.depth = depth
        self.autosave = autosave
        self._session = AiDataSession(self.path, writable=autosave, notify=notify)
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
        known = self._session.known_count()
        if known is not None:
            return known
        with tempfile.TemporaryDirectory(prefix="flipcore-") as scratch:
            path = Path(scratch) / "ai-data.bin"
            _flipcore.save(os.fsencode(path))
            return header_count(path)

    def best_moves(
        self, position: Position, depth: int | None = None, seconds: float | None = None
    ) -> SearchResult:
        """The best moves for the side to move.

        With `seconds`, searches depth 1, 2, ... and stops before a depth whose
        predicted time would overrun the budget (at least depth 1 is always
        searched, and never more plies than empty squares); the result
        reports the depth reached. Otherwise searches at `depth`, by default
        the engine's depth. Raises DamagedAiData when the table answers a
        move the rules refute.
        """
        self._check_open()
        require_position(position)
        if seconds is not None:
            if depth is not None:
                raise ValueError("give a depth or a time budget, not both")
            return self._deepen(position, check_seconds(seconds))
        depth = self.depth if depth is None else check_depth(depth)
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
        require_position(position)
        depth = self.depth if depth is None else check_depth(depth)
        if depth == 0:
            raise ValueError("move values need a depth of at least 1")
        values = []
        for move in legal_moves(position):
            child = play(position, move)
            values.append(MoveValue(move, self._search(child, depth - 1).value))
        sign = -1.0 if position.to_move == 1 else 1.0
        values.sort(key=lambda mv: sign * mv.value)
        return values

    def _search(self, position: Position, depth: int) -> SearchResult:
        self._session.searching()
        began = time.perf_counter()
        result = _flipcore.minimax_moves(position.board(), position.to_move, depth, -math.inf, math.inf)
        took = time.perf_counter() - began
        try:
            moves = checked_moves(position, depth, result["moves"], result["val"], self.path)
        except DamagedAiData as e:
            raise self._session.damaged(e) from None
        return SearchResult(moves, result["val"], depth, took)

    def _deepen(self, position: Position, seconds: float) -> SearchResult:
        began = time.perf_counter()
        deepest = min(MAX_DEPTH, max(1, position.cells.count(0)))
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
        if not self._finalizer.alive:
            raise RuntimeError("the engine is closed")


def _close_left_open(session: AiDataSession, save: bool) -> None:
    """Closes the session of an engine that was dropped or is open at exit.
    Nobody is left to catch an error here, so it is reported in one line."""
    try:
        session.close(save=save)
    except Exception as e:
        print(f"flipcore: an engine left open could not save its AI data: {e}", file=sys.stderr)


def predict_next(times: list[float]) -> float:
    """The predicted time of the next depth from the times of those so far:
    the last time multiplied by the growth between the last two."""
    last = times[-1]
    if len(times) < 2 or times[-2] <= 0:
        return last * _MAX_GROWTH
    growth = min(_MAX_GROWTH, max(_MIN_GROWTH, last / times[-2]))
    return last * growth


def check_depth(depth: object) -> int:
    """`depth` if it is a whole number from 0 to MAX_DEPTH, else ValueError.

    A negative depth would never reach the search's leaf test, and the module
    takes 32-bit depths; past the number of empty squares a deeper search
    changes nothing anyway.
    """
    if isinstance(depth, bool) or not isinstance(depth, int) or not 0 <= depth <= MAX_DEPTH:
        raise ValueError(f"the depth must be a whole number from 0 to {MAX_DEPTH}, not {depth!r}")
    return depth


def check_seconds(seconds: object) -> float:
    """`seconds` as a float if it is a positive finite number, else ValueError."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise ValueError(f"the time budget must be a number of seconds, not {seconds!r}")
    if not (math.isfinite(seconds) and seconds > 0):
        raise ValueError(f"the time budget must be positive and finite, not {seconds!r}")
    return float(seconds)
