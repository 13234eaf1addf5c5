"""`WorkerEngine`: the engine in a worker process, so the caller never freezes.

Each module call holds the interpreter lock for the whole search, so a
program that searches in its own process stops everything else meanwhile.
A WorkerEngine runs the module in a child process of its own, which owns
the table and the AI data file; the parent only writes small requests on a
pipe and a reader thread collects the answers (messages: `protocol`; the
child's side: `child`).

Why `subprocess` with pipes rather than `multiprocessing`: the child is a
plain `python -m flipcore.worker.child`, so nothing of the caller's program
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
import selectors
import signal
import struct
import subprocess
import sys
import threading
import time
import weakref
from collections.abc import Callable
from pathlib import Path
from types import TracebackType
from typing import Any

from ..ai_data_file import Notify
from ..position import Position
from ..search import MoveValue, SearchResult, check_depth, check_seconds
from . import protocol
from .errors import WorkerError
from .handle import Search
from .protocol import Message

# How long a worker may take to start (loading a large AI data file included)
# and to save and exit when closed.
START_SECONDS = 120.0
CLOSE_SECONDS = 300.0

_PONG = 8  # bytes of one pong: the child's monotonic clock, a double


class _Process:
    """One worker process and the reader thread that listens to it."""

    def __init__(self, ai_data: Path | None, autosave: bool, notify: Notify) -> None:
        self.path = ai_data
        self._notify = notify
        pong_read, pong_write = os.pipe()
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([*_import_roots(), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
        self.popen = subprocess.Popen(
            [sys.executable, "-m", "flipcore.worker.child", str(pong_write), "" if ai_data is None else str(ai_data),
             "1" if autosave else "0"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            pass_fds=(pong_write,),
            env=env,
            start_new_session=True,
        )
        os.close(pong_write)
        self.pid = self.popen.pid
        self._pong_fd = pong_read
        self._state = threading.Condition()
        self._requests: dict[int, Callable[[Message], None]] = {}
        self._write_lock = threading.Lock()
        self.ready = False
        self.failure: BaseException | None = None
        self.closing = False
        self.last_pong = -1.0
        self._reader = threading.Thread(target=self._read, name=f"flipcore-worker-{self.pid}", daemon=True)
        self._reader.start()

    # -------------------------------------------------------------- state

    @property
    def alive(self) -> bool:
        with self._state:
            return self.failure is None

    def wait_ready(self, timeout: float) -> None:
        with self._state:
            self._state.wait_for(lambda: self.ready or self.failure is not None, timeout)
            if self.failure is not None:
                raise self.failure
            if not self.ready:
                self.kill()
                raise WorkerError(f"the worker process (pid {self.pid}) did not start within {timeout} s")

    # ----------------------------------------------------------- requests

    def request(self, request: int, message: Message, on_answer: Callable[[Message], None]) -> None:
        with self._state:
            if self.failure is not None:
                raise self.failure
            self._requests[request] = on_answer
        self.send(message)

    def send(self, message: Message) -> None:
        stdin = self.popen.stdin
        assert stdin is not None
        try:
            with self._write_lock:
                stdin.write(protocol.encode(message))
                stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            self._died()
            with self._state:
                assert self.failure is not None
                raise self.failure from None

    def signal(self, signum: int) -> None:
        if self.alive:
            try:
                os.kill(self.pid, signum)
            except ProcessLookupError:
                pass

    def ping(self, timeout: float) -> float:
        sent = time.monotonic()
        self.signal(signal.SIGUSR1)
        with self._state:
            answered = self._state.wait_for(lambda: self.last_pong >= sent or self.failure is not None, timeout)
            if self.failure is not None:
                raise self.failure
        if not answered:
            raise TimeoutError(f"the worker process (pid {self.pid}) did not answer a ping within {timeout} s")
        return time.monotonic() - sent

    def close(self, save: bool, request: int) -> None:
        """Asks the child to save (if `save`) and exit, and waits for it."""
        with self._state:
            self.closing = True
            alive = self.failure is None
        if alive:
            try:
                self.send({"op": "close", "id": request, "save": save})
            except WorkerError:
                pass
            # Stops a search still running (an engine dropped mid-search, or
            # the interpreter exiting); the requests queued behind it are
            # skipped, since a close follows them.
            self.signal(signal.SIGINT)
            try:
                self.popen.wait(CLOSE_SECONDS)
            except subprocess.TimeoutExpired:
                self.kill()
        self._reader.join(5.0)
        if self.popen.stdin is not None:
            try:
                self.popen.stdin.close()
            except OSError:
                pass

    def kill(self) -> None:
        try:
            self.popen.kill()
        except ProcessLookupError:
            pass

    # ------------------------------------------------------ reader thread

    def _read(self) -> None:
        stdout = self.popen.stdout
        assert stdout is not None
        selector = selectors.DefaultSelector()
        selector.register(stdout.fileno(), selectors.EVENT_READ, "messages")
        selector.register(self._pong_fd, selectors.EVENT_READ, "pongs")
        buffer = bytearray()
        try:
            while True:
                for key, _ in selector.select():
                    chunk = os.read(key.fd, 65536)
                    if key.data == "pongs":
                        if chunk:
                            self._pongs(chunk)
                        else:
                            selector.unregister(key.fd)
                        continue
                    if not chunk:
                        return
                    buffer += chunk
                    *lines, rest = buffer.split(b"\n")
                    buffer = bytearray(rest)
                    for line in lines:
                        if line.strip():
                            self._dispatch(protocol.decode(bytes(line)))
        finally:
            selector.close()
            os.close(self._pong_fd)
            self._died()

    def _pongs(self, chunk: bytes) -> None:
        usable = len(chunk) - len(chunk) % _PONG
        if usable:
            newest = max(v for (v,) in struct.iter_unpack("<d", chunk[:usable]))
            with self._state:
                self.last_pong = max(self.last_pong, newest)
                self._state.notify_all()

    def _dispatch(self, message: Message) -> None:
        event = message.get("ev")
        if event == "ready":
            with self._state:
                self.ready = True
                self._state.notify_all()
            return
        if event == "failed":
            with self._state:
                self.failure = protocol.error_of(message, self.path)
                self._state.notify_all()
            return
        if event == "notice":
            self._notify(str(message["message"]))
            return
        request = int(message["id"])
        if event == "error":
            message = {**message, "error": protocol.error_of(message, self.path)}
        with self._state:
            on_answer = self._requests.get(request)
            if event != "progress":
                self._requests.pop(request, None)
        if on_answer is not None:
            on_answer(message)

    def _died(self) -> None:
        """Fails every open request once the child is gone."""
        try:
            code = self.popen.wait(5.0)
        except subprocess.TimeoutExpired:
            code = None
        with self._state:
            if self.failure is None:
                if self.closing and code == 0:
                    self.failure = WorkerError(f"the worker process (pid {self.pid}) was closed")
                else:
                    self.failure = WorkerError(f"the worker process (pid {self.pid}) {_how_it_ended(code)}")
            failure = self.failure
            pending = list(self._requests.values())
            self._requests.clear()
            self._state.notify_all()
        for on_answer in pending:
            on_answer({"ev": "died", "error": failure})


class WorkerEngine:
    """The engine in a worker process of its own (see the module docstring).

    `ai_data`: the AI data file (None: no file, fresh keys, never saved);
    `depth`: the default depth; `autosave`: save on close (and at exit) when a
    search has run since the last save; `rng`: pick `best` at random among
    the moves verified to tie (seeded: repeatable); `notify`: receives
    one-line notices of slow loads and saves (on the reader thread).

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
        depth: int = 4,
        autosave: bool = True,
        *,
        rng: random.Random | None = None,
        notify: Notify | None = None,
    ) -> None:
        self.path = None if ai_data is None else Path(ai_data)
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
    def pid(self) -> int:
        """The worker process's id (it changes when a dead worker is restarted)."""
        return self._process.pid

    # ---------------------------------------------------------- searching

    def start(self, position: Position, depth: int | None = None, seconds: float | None = None) -> Search[SearchResult]:
        """Starts a search and returns its handle at once.

        With `seconds`, iterative deepening within that hard time limit,
        counted from this call: at the deadline the worker is interrupted and
        the answer is the deepest completed depth (depth 1 always completes).
        Otherwise deepening up to `depth` (default: the engine's), with a
        progress report per depth.
        """
        fields: Message = {"op": "search", **protocol.position_fields(_checked_position(position))}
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
        `move_values`); a cancelled one answers with the moves done so far."""
        depth = self.depth if depth is None else check_depth(depth)
        if depth < 1:
            raise ValueError("move values need a depth of at least 1")
        fields: Message = {"op": "values", **protocol.position_fields(_checked_position(position)), "depth": depth}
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

    def table_size(self) -> int:
        """The number of positions in the worker's table (costs a scratch save)."""
        return int(self._call({"op": "size"}))

    def close(self) -> None:
        """Cancels the running search, saves (with autosave, when changed) and
        ends the worker; safe to call twice."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            if self._current is not None:
                self._current.cancel()
            self._holder.autosave = self.autosave
        self._finalizer()

    # ------------------------------------------------------------ plumbing

    def _spawn(self) -> _Process:
        process = _Process(self.path, self.autosave, self._notify)
        self._holder = _Holder(process, self.autosave)
        process.wait_ready(START_SECONDS)
        return process

    def _live_process(self) -> _Process:
        """The worker, started again if it died."""
        if not self._process.alive:
            dead = self._process
            self._process = _Process(self.path, self.autosave, self._notify)
            self._holder.process = self._process
            dead.close(save=False, request=0)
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

    def __init__(self, process: _Process, autosave: bool) -> None:
        self.process = process
        self.autosave = autosave

    def cancel(self, request: int) -> None:
        process = self.process
        try:
            process.send({"op": "cancel", "id": request})
        except WorkerError:
            return
        process.signal(signal.SIGINT)


def _shut_down(holder: _Holder) -> None:
    holder.process.close(save=holder.autosave, request=0)


def _deliver(search: Search[Any], message: Message, decode: Callable[[Message], Any]) -> None:
    event = message["ev"]
    if event == "progress":
        search.add_progress(protocol.progress_of(message))
    elif event == "cancelled":
        search.cancelled()
    elif event in ("error", "died"):
        search.finish(error=message["error"])
    else:
        search.finish(decode(message))


def _search_answer(message: Message) -> SearchResult:
    return protocol.result_of(message["result"])


def _values_answer(message: Message) -> list[MoveValue]:
    return protocol.values_of(message["values"])


def _how_it_ended(code: int | None) -> str:
    if code is None:
        return "stopped answering"
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = str(-code)
        return f"was killed by {name}"
    return f"exited with status {code}"


def _checked_position(position: object) -> Position:
    if not isinstance(position, Position):
        raise TypeError(f"a search needs a Position, not {type(position).__name__}")
    return position


def _import_roots() -> list[str]:
    """The directories the child needs on its path: where flipcore and
    _flipcore were imported from here."""
    import _flipcore

    package_root = Path(__file__).resolve().parents[2]
    module_root = Path(_flipcore.__file__).resolve().parent if _flipcore.__file__ else package_root
    return list(dict.fromkeys([str(package_root), str(module_root)]))


def _silent(message: str) -> None:
    pass
