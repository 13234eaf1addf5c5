"""`WorkerEngine`: the engine in a worker process, so the caller never freezes.

Each module call holds the interpreter lock for the whole search, so a
program that searches in its own process stops everything else meanwhile.
A WorkerEngine runs the module in a child process of its own, which owns
the table and the AI data file; the parent only writes small requests on a
pipe and a reader thread collects the answers (messages: `wire`; the
child's side: `child`).

Why `subprocess` with pipes rather than `multiprocessing`: the child is a
plain `python -m flipcore.engine.worker.child`, so nothing of the caller's program
is re-imported or pickled (a "spawn" child re-runs the caller's `__main__`
module, which breaks scripts without a main guard and interactive sessions),
and the protocol is the same lines of JSON one can read in a trace. The
child starts in a session of its own, so a Ctrl-C typed at the terminal
reaches only the parent, which decides what to do with its worker.

Liveness: `ping` sends the child SIGUSR1, whose handler answers on a pipe of
its own even in the middle of a search, at the module's next poll of signals.
So a ping measures the child's interpreter actually running, not merely its
process existing. Several WorkerEngines live side by side, each with its own
process, table and file.
"""

from __future__ import annotations

import os
import random
import sys
import signal
import threading
import time
import weakref
from collections.abc import Callable
from pathlib import Path
from types import TracebackType
from typing import Any

from flipcore.engine.ai_data_session import Notify
from flipcore.aidata import FileReport
from flipcore.aidata.budget import DEFAULT_BUDGET_BYTES, check_budget
from flipcore.game.position import Position
from flipcore.game.rules import require_position
from flipcore.engine.endgame import EXACT_EMPTIES
from flipcore.engine.limits import DEFAULT_DEPTH, check_depth, check_exact_empties, check_seconds
from flipcore.engine.search import MoveValue, SearchResult
from flipcore.engine.worker import wire
from flipcore.engine.worker.worker_errors import WorkerError
from flipcore.engine.worker.handle import Search
from flipcore.engine.worker.save_handle import SaveHandle
from flipcore.engine.worker.child_process import DEADLINE_GRACE_SECONDS, START_SECONDS, WorkerProcess
from flipcore.engine.worker.wire import Message


class WorkerEngine:
    """The engine in a worker process of its own (see the module docstring).

    `ai_data`: the AI data file (None: no file, fresh keys, never saved);
    `depth`: the default depth; `autosave`: save on close (and at exit) when a
    search has run since the last save; `rng`: pick `best` at random among
    the moves verified to tie (seeded: repeatable); `notify`: receives
    one-line notices of slow loads and saves, trims and background saves
    (on the reader thread); `budget`: the file's size budget in bytes
    (default 256 MB; 0 or None: unlimited), as for the in-process Engine.

    The file is handled as by the in-process Engine, but in the worker: the
    same check before loading (AiDataTargetError), the same lock while the
    engine may write (AiDataLocked, naming the worker's pid), saves only when
    something changed, and ReadOnlyAiData for `save` without autosave.

    The constructor returns once the worker has loaded the file; every call
    after that returns at once except the blocking conveniences
    (`best_moves`, `move_values`, `save`, `table_size`, `close`). One search
    runs at a time: starting one cancels the one running. A worker that died
    fails its open searches with WorkerError and is started again, from the
    file as last saved, by the next call.
    """

    def __init__(
        self,
        ai_data: str | os.PathLike[str] | None,
        depth: int = DEFAULT_DEPTH,
        autosave: bool = True,
        *,
        rng: random.Random | None = None,
        notify: Notify | None = None,
        exact_empties: int = EXACT_EMPTIES,
        budget: int | None = DEFAULT_BUDGET_BYTES,
    ) -> None:
        self.path = None if ai_data is None else Path(ai_data)
        self.budget = check_budget(budget)
        # At most this many empty squares, answers are the endgame solver's
        # exact ones (0: never); each request tells the worker.
        self.exact_empties = check_exact_empties(exact_empties)
        self._notify: Notify = notify if notify is not None else _silent
        self.depth = check_depth(depth)
        self.autosave = autosave
        self.rng = rng
        self._lock = threading.Lock()
        self._next_request = 0
        self._current: Search[Any] | None = None
        self._closed = False
        self._process = self._spawn()
        self._finalizer = weakref.finalize(self, _shut_down, self._holder)

    def __enter__(self) -> WorkerEngine:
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
        """What the worker's check of the file found when it (last) started."""
        return self._process.report

    @property
    def pid(self) -> int:
        """The worker process's id (it changes when a dead worker is restarted)."""
        return self._process.pid

    # ---------------------------------------------------------- searching

    def start(self, position: Position, depth: int | None = None, seconds: float | None = None) -> Search[SearchResult]:
        """Starts a search and returns its handle at once.

        With `seconds`, iterative deepening within that hard time limit,
        counted from this call: at the deadline the worker is interrupted and
        the answer is the deepest completed depth (depth 1 always completes).
        A worker that has not answered DEADLINE_GRACE_SECONDS after the
        deadline (stopped, or wedged) is killed: the search fails with
        WorkerError, and the next call starts a new worker.
        Otherwise deepening up to `depth` (default: the engine's), with a
        progress report per depth.
        """
        fields: Message = {
            "op": "search",
            **wire.position_fields(_checked_position(position)),
            "exact_empties": self.exact_empties,
        }
        if seconds is not None:
            if depth is not None:
                raise ValueError("give a depth or a time budget, not both")
            fields["seconds"] = check_seconds(seconds)
        else:
            fields["depth"] = self.depth if depth is None else check_depth(depth)
        fields["seed"] = None if self.rng is None else self.rng.getrandbits(64)
        return self._start(fields, _search_answer)

    def start_values(self, position: Position, depth: int | None = None) -> Search[list[MoveValue]]:
        """Starts working out every legal move's value at `depth` (see
        `move_values`); it reports no progress, and a cancelled one answers
        with the moves done so far (best first among them)."""
        depth = self.depth if depth is None else check_depth(depth)
        if depth < 1:
            raise ValueError("move values need a depth of at least 1")
        fields: Message = {
            "op": "values",
            **wire.position_fields(_checked_position(position)),
            "depth": depth,
            "exact_empties": self.exact_empties,
        }
        return self._start(fields, _values_answer)

    def best_moves(self, position: Position, depth: int | None = None, seconds: float | None = None) -> SearchResult:
        """`start(...).result()`: the same answer as the in-process Engine's."""
        return self.start(position, depth, seconds).result()

    def move_values(self, position: Position, depth: int | None = None) -> list[MoveValue]:
        """The value of every legal move, best first for the side to move (each
        child searched with the full window one ply shallower)."""
        return self.start_values(position, depth).result()

    def ping(self, timeout: float = 1.0) -> float:
        """The round trip in seconds to the worker's interpreter, answered
        within one poll of the module's search (every 16384 expanded nodes)
        while a search runs. A save or load of a large file delays it until
        done. TimeoutError after `timeout`; WorkerError when the worker died."""
        self._check_open()
        return self._process.ping(timeout)

    # ----------------------------------------------------------- the file

    def save(self) -> bool:
        """Writes the table to the AI data file if a search has run since the
        last save; True when it wrote."""
        return bool(self._call({"op": "save"}))

    def save_in_background(self) -> SaveHandle | None:
        """Starts writing the table to the AI data file without stopping the
        worker's searches (a forked copy of the worker writes it, trimmed to
        the budget) and returns at once: the save's handle, or None when no
        search has run since the last save. One background save runs at a
        time (asking again while it runs gives its handle); a save in place,
        `table_size` and `close` wait for it. Its outcome, success or not, is
        also sent to `notify` in one line; a failed or killed save leaves
        the old file whole and the table counted as unsaved."""
        with self._lock:
            self._check_open()
            process = self._live_process()
            request = self._new_request()
            search: Search[SaveHandle | None] = Search(request, lambda _: None)
            process.request(
                request,
                {"op": "save", "id": request, "background": True},
                lambda message: _deliver(search, message, lambda m: _save_handle(process, m)),
            )
        return search.result()

    def table_size(self) -> int:
        """The number of positions in the worker's table (costs a scratch save)."""
        return int(self._call({"op": "size"}))

    def close(self) -> None:
        """Cancels the running search, saves (with autosave, when changed) and
        ends the worker; safe to call twice. A stopped worker is continued
        first; one that has not ended after CLOSE_SECONDS (300 s: room for
        the save of a very large table) is killed, its file as last saved."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            if self._current is not None:
                self._current.cancel()
        if self._finalizer.detach() is None:
            return
        error = self._holder.process.close(save=self.autosave, request=0)
        if error is not None:
            raise error

    # ------------------------------------------------------------ plumbing

    def _spawn(self) -> WorkerProcess:
        process = WorkerProcess(self.path, self.autosave, self._notify, self.budget)
        self._holder = _Holder(process, self.autosave)
        process.wait_ready(START_SECONDS)
        return process

    def _live_process(self) -> WorkerProcess:
        """The worker, started again if it died."""
        if not self._process.alive:
            # The old one first: until it has exited it may hold the file's lock.
            self._process.close(save=False, request=0)
            self._process = WorkerProcess(self.path, self.autosave, self._notify, self.budget)
            self._holder.process = self._process
            self._process.wait_ready(START_SECONDS)
        return self._process

    def _start(self, fields: Message, decode: Callable[[Message], Any]) -> Search[Any]:
        with self._lock:
            self._check_open()
            if self._current is not None and not self._current.done():
                self._current.cancel()
            process = self._live_process()
            request = self._new_request()
            search: Search[Any] = Search(request, self._holder.cancel)
            fields["id"] = request
            fields["sent"] = time.monotonic()
            process.request(request, fields, lambda message: _deliver(search, message, decode))
            if "seconds" in fields:
                _watch(search, process, float(fields["seconds"]))
            self._current = search
            return search

    def _call(self, fields: Message) -> Any:
        with self._lock:
            self._check_open()
            process = self._live_process()
            request = self._new_request()
            search: Search[Any] = Search(request, lambda _: None)
            fields["id"] = request
            process.request(request, fields, lambda message: _deliver(search, message, lambda m: m["value"]))
        return search.result()

    def _new_request(self) -> int:
        self._next_request += 1
        return self._next_request

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("the worker engine is closed")


class _Holder:
    """The engine's worker, held apart from the engine so that neither the
    finalizer nor a running search keeps the engine alive."""

    def __init__(self, process: WorkerProcess, autosave: bool) -> None:
        self.process = process
        self.autosave = autosave

    def cancel(self, request: int) -> None:
        process = self.process
        try:
            process.send({"op": "cancel", "id": request})
        except WorkerError:
            return
        process.signal(signal.SIGINT)


def _watch(search: Search[Any], process: WorkerProcess, seconds: float) -> None:
    """Kills the worker if `search` has no outcome by its deadline and the grace."""

    def overdue() -> None:
        if not search.done():
            process.kill(
                f"did not answer a search within its budget of {seconds} s and {DEADLINE_GRACE_SECONDS} s "
                "more, and was killed; the next call starts another"
            )

    timer = threading.Timer(seconds + DEADLINE_GRACE_SECONDS, overdue)
    timer.daemon = True
    timer.start()
    search.when_done(timer.cancel)


def _shut_down(holder: _Holder) -> None:
    """Closes the worker of an engine that was dropped or is open at exit.
    Nobody is left to catch an error here, so it is reported in one line."""
    error = holder.process.close(save=holder.autosave, request=0)
    if error is not None:
        print(f"flipcore: a worker engine left open could not save its AI data: {error}", file=sys.stderr)


def _deliver(search: Search[Any], message: Message, decode: Callable[[Message], Any]) -> None:
    event = message["ev"]
    if event == "progress":
        search.add_progress(wire.progress_of(message))
    elif event == "cancelled":
        search.cancelled()
    elif event in ("error", "died"):
        search.finish(error=message["error"])
    else:
        search.finish(decode(message))


def _save_handle(process: WorkerProcess, message: Message) -> SaveHandle | None:
    pid = message["value"]
    return None if pid is None else process.background_save(int(pid))


def _search_answer(message: Message) -> SearchResult:
    return wire.result_of(message["result"])


def _values_answer(message: Message) -> list[MoveValue]:
    return wire.values_of(message["values"])


def _checked_position(position: object) -> Position:
    require_position(position)
    assert isinstance(position, Position)
    return position


def _silent(message: str) -> None:
    pass
