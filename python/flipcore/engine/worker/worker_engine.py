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

A table that outgrows twice its budget is shrunk by a replacement worker
that loads the trimmed file while the old one answers (`replacement`), and
the loads of a worker report their progress from outside it (`load_watch`).
"""

from __future__ import annotations

import functools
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
from flipcore.engine.worker.load_watch import LOAD_INTERVAL, LoadListener, Why
from flipcore.engine.worker.replacement import Replacement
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
    `on_load`: hears how far each load of the file has got (a LoadProgress
    every `load_interval` seconds, on a thread of its own, and once more at
    the end): the first worker's, a restarted one's and a replacement's.
    `wait_loaded=False`: the constructor returns once the worker has checked
    the file (errors of the check and the lock are raised there) while the
    load goes on; the first call that needs the worker waits for it.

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

    A save that trims the file when the table has grown past twice the
    budget starts a replacement worker on the trimmed file; the old one
    answers until the replacement has loaded, then the engine's requests go
    to the replacement and the old worker exits (memory holds both tables
    meanwhile; `replacing`, `wait_replacement`). See `replacement`.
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
        on_load: LoadListener | None = None,
        load_interval: float = LOAD_INTERVAL,
        wait_loaded: bool = True,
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
        self._current: Search[Any] | None = None
        self._holder = _Holder(
            functools.partial(
                WorkerProcess, self.path, autosave, self._notify, self.budget, on_load=on_load, load_interval=load_interval
            ),
            autosave,
            self._lock,
            self._notify,
        )
        self._holder.start("start", wait_loaded)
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
    def _process(self) -> WorkerProcess:
        return self._holder.process

    @property
    def _closed(self) -> bool:
        return self._holder.closed

    @property
    def ai_data_report(self) -> FileReport | None:
        """What the worker's check of the file found when it (last) started."""
        return self._process.report

    @property
    def pid(self) -> int:
        """The worker process's id (it changes when a dead worker is restarted
        and when a replacement takes over)."""
        return self._process.pid

    @property
    def loaded(self) -> bool:
        """Whether the worker has loaded its file (False only while the first
        load of an engine opened with `wait_loaded=False` runs)."""
        return self._process.ready

    @property
    def replacing(self) -> bool:
        """Whether a replacement worker is loading (or taking over)."""
        return self._holder.replacement.running

    def wait_replacement(self, timeout: float | None = None) -> bool:
        """Waits until no replacement is under way; whether none is."""
        return self._holder.replacement.wait(timeout)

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
            request = self._holder.new_request()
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
            self._holder.closed = True
            if self._current is not None:
                self._current.cancel()
        if self._finalizer.detach() is None:
            return
        error = self._holder.close(save=self.autosave)
        if error is not None:
            raise error

    # ------------------------------------------------------------ plumbing

    def _live_process(self) -> WorkerProcess:
        """The worker, loaded; started again if it died."""
        process = self._process
        if not process.alive:
            # The old one first: until it has exited it may hold the file's lock.
            process.close(save=False, request=0)
            self._holder.replacement.cancel()
            self._holder.start("restart", wait_loaded=True)
        elif not process.ready:
            process.wait_ready(START_SECONDS)
        return self._process

    def _start(self, fields: Message, decode: Callable[[Message], Any]) -> Search[Any]:
        with self._lock:
            self._check_open()
            if self._current is not None and not self._current.done():
                self._current.cancel()
            process = self._live_process()
            request = self._holder.new_request()
            search: Search[Any] = Search(request, lambda r: _cancel(process, r))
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
            request = self._holder.new_request()
            search: Search[Any] = Search(request, lambda _: None)
            fields["id"] = request
            process.request(request, fields, lambda message: _deliver(search, message, lambda m: m["value"]))
        return search.result()

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("the worker engine is closed")


class _Holder:
    """The engine's worker and its replacement, held apart from the engine so
    that neither the finalizer nor a running search keeps the engine alive.
    `spawn` starts a worker process (given `standby`, `why` and `on_shrink`)."""

    process: WorkerProcess

    def __init__(self, spawn: Callable[..., WorkerProcess], autosave: bool, lock: threading.Lock, notify: Notify) -> None:
        self.spawn = spawn
        self.autosave = autosave
        self.closed = False
        self._next_request = 0
        self.replacement = Replacement(
            self, lock, lambda: spawn(standby=True, why="replacement", on_shrink=self.replacement.want), self.new_request, notify
        )

    def start(self, why: Why, wait_loaded: bool) -> None:
        """A new worker; the engine's once it has loaded (or, without
        `wait_loaded`, checked) its file."""
        process = self.spawn(why=why, on_shrink=self.replacement.want)
        if wait_loaded:
            process.wait_ready(START_SECONDS)
        else:
            process.wait_checked(START_SECONDS)
        self.process = process

    def new_request(self) -> int:
        self._next_request += 1
        return self._next_request

    def close(self, save: bool) -> Exception | None:
        self.replacement.cancel()
        return self.process.close(save=save, request=0)


def _cancel(process: WorkerProcess, request: int) -> None:
    """Cancels `request` on the worker that runs it."""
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
    holder.closed = True
    error = holder.close(save=holder.autosave)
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
