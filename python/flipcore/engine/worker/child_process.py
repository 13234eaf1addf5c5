"""One worker process and the reader thread that listens to it.

The child is `python -m flipcore.engine.worker.child` with three pipes: requests on
its stdin, answers on its stdout, pongs on a pipe of its own. The reader
thread waits on both answer pipes; it hands each answer to the callback its
request registered, and when the child is gone it fails every open request
with the way the child ended.
"""

from __future__ import annotations

import os
import selectors
import signal
import struct
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

from flipcore import native
from flipcore.engine.ai_data_session import Notify
from flipcore.aidata import FileReport
from flipcore.engine.worker import wire
from flipcore.engine.worker.load_watch import LOAD_INTERVAL, LoadListener, LoadWatch, Why
from flipcore.engine.worker.worker_errors import WorkerError
from flipcore.engine.worker.save_handle import SaveHandle
from flipcore.engine.worker.wire import Message

# How long a worker may take to start (loading a large AI data file included)
# and to save and exit when closed.
START_SECONDS = 120.0
CLOSE_SECONDS = 300.0
# How long a worker that failed to start, or ended, may take to exit by itself.
REAP_SECONDS = 30.0
# How long past a search's time budget its caller waits before it kills a
# worker that does not answer (stopped, or wedged in a call that polls no
# signals): room for the depth that the deadline interrupts to wind down.
DEADLINE_GRACE_SECONDS = 2.0

_PONG = 8  # bytes of one pong: the child's monotonic clock, a double


class WorkerProcess:
    """One worker process and the reader thread that listens to it.

    `standby`: a replacement that loads the file without its lock (`adopt`
    takes it); `on_load`: hears the load's progress (`load_watch`), `why`
    saying what the load is for; `on_shrink`: called on the reader thread
    when a save says the table has grown past twice the budget."""

    def __init__(
        self,
        ai_data: Path | None,
        autosave: bool,
        notify: Notify,
        budget: int | None,
        *,
        standby: bool = False,
        on_load: LoadListener | None = None,
        why: Why = "start",
        load_interval: float = LOAD_INTERVAL,
        on_shrink: Callable[[], None] | None = None,
    ) -> None:
        self.path = ai_data
        self._notify = notify
        self._on_shrink = on_shrink
        pong_read, pong_write = os.pipe()
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([*_import_roots(), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
        self.popen = subprocess.Popen(
            [sys.executable, "-m", "flipcore.engine.worker.child", str(pong_write), "" if ai_data is None else str(ai_data),
             "1" if autosave else "0", "" if budget is None else str(budget), "1" if standby else "0"],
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
        self._saves: dict[int, SaveHandle] = {}  # by the saver's pid
        self._write_lock = threading.Lock()
        self.ready = False
        self.checked = False  # the file passed the worker's check: its load runs
        self.report: FileReport | None = None
        self.fingerprint: tuple[int, ...] | None = None  # the state of the file it loaded
        self.failure: BaseException | None = None
        self.closing = False
        self.last_pong = -1.0
        self._load_watch = None if on_load is None or ai_data is None else LoadWatch(self.pid, ai_data, on_load, why, load_interval)
        self._reader = threading.Thread(target=self._read, name=f"flipcore-worker-{self.pid}", daemon=True)
        self._reader.start()

    # -------------------------------------------------------------- state

    @property
    def alive(self) -> bool:
        with self._state:
            return self.failure is None

    def wait_ready(self, timeout: float) -> None:
        """Waits until the worker has loaded its file; the error that stopped
        it otherwise (one that did not start within `timeout` is killed)."""
        self._wait_start(lambda: self.ready, timeout)

    def wait_checked(self, timeout: float) -> None:
        """As `wait_ready`, but only until the file has passed the worker's
        check (and its lock is held): its load may still be running."""
        self._wait_start(lambda: self.ready or self.checked, timeout)

    def _wait_start(self, started: Callable[[], bool], timeout: float) -> None:
        with self._state:
            self._state.wait_for(lambda: started() or self.failure is not None, timeout)
            failure, ready = self.failure, started()
        if failure is None and not ready:
            self.kill()
            failure = WorkerError(f"the worker process (pid {self.pid}) did not start within {timeout} s")
        if failure is not None:
            self._reap()
            raise failure

    @property
    def idle(self) -> bool:
        """No request is in flight and no background save runs (the caller
        holds the engine's lock, so none starts meanwhile)."""
        with self._state:
            return not self._requests and not self._saves

    def wait_idle(self, timeout: float | None = None) -> bool:
        """Waits until the worker is idle (or gone); whether it is idle."""
        with self._state:
            self._state.wait_for(lambda: (not self._requests and not self._saves) or self.failure is not None, timeout)
            return self.failure is None and not self._requests and not self._saves

    def call(self, request: int, message: Message, timeout: float) -> object:
        """Sends `message` and waits for its answer's value; the error it
        answered with, or WorkerError."""
        answered = threading.Event()
        answers: list[Message] = []

        def on_answer(answer: Message) -> None:
            answers.append(answer)
            answered.set()

        self.request(request, {**message, "id": request}, on_answer)
        if not answered.wait(timeout):
            raise WorkerError(f"the worker process (pid {self.pid}) did not answer {message['op']!r} within {timeout} s")
        answer = answers[0]
        if answer["ev"] in ("error", "died"):
            raise answer["error"]
        return answer.get("value")

    def _reap(self) -> None:
        """Waits for a worker that failed to start to end, and for its reader
        thread, so that the caller gets the error with nothing of the worker
        left running. A program that reports the error and exits would
        otherwise end with the reader thread alive, and what that thread
        holds is never freed (a leak checker counts it against the program)."""
        try:
            self.popen.wait(REAP_SECONDS)
        except subprocess.TimeoutExpired:
            self.kill()
        self._reader.join(REAP_SECONDS)
        if self.popen.stdin is not None:
            self.popen.stdin.close()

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
                stdin.write(wire.encode(message))
                stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            self._died()
            with self._state:
                assert self.failure is not None
                raise self.failure from None

    def background_save(self, pid: int) -> SaveHandle:
        """The handle of the background save whose saver is `pid` (the same
        one for a save asked for again while it runs). Made on the reader
        thread, as the answer that names the saver arrives: before the
        saver's outcome, which comes later on the same pipe."""
        with self._state:
            handle = self._saves.get(pid)
            if handle is None:
                handle = self._saves[pid] = SaveHandle(pid)
                if self.failure is not None:
                    handle.lost(self.failure)
            return handle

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

    def close(self, save: bool, request: int) -> Exception | None:
        """Asks the child to save (if `save`) and exit, and waits for it, at
        most CLOSE_SECONDS (then it is killed: the file stays as last saved);
        returns the error that stopped the save, if any."""
        answers: list[Message] = []
        with self._state:
            self.closing = True
            alive = self.failure is None
            busy = bool(self._requests)
        if alive:
            self.signal(signal.SIGCONT)  # a stopped worker could neither save nor exit
            try:
                self.request(request, {"op": "close", "id": request, "save": save}, answers.append)
            except WorkerError:
                pass
            if busy:
                # Stops a search still running (an engine dropped mid-search,
                # or the interpreter exiting); the requests queued behind it
                # are skipped, since a close follows them. An idle worker gets
                # no signal, which could only disturb its save.
                self.signal(signal.SIGINT)
        try:
            self.popen.wait(CLOSE_SECONDS if alive else REAP_SECONDS)
        except subprocess.TimeoutExpired:
            self.kill()
        self._reader.join(5.0)
        if self.popen.stdin is not None:
            try:
                self.popen.stdin.close()
            except OSError:
                pass
        error = answers[0].get("error") if answers else None
        return error if isinstance(error, Exception) else None

    def kill(self, why: str | None = None) -> None:
        """Kills the child; `why` (how the worker failed) becomes the error of
        its open requests."""
        if why is not None:
            with self._state:
                if self.failure is None:
                    self.failure = WorkerError(f"the worker process (pid {self.pid}) {why}")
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
                            self._dispatch(wire.decode(bytes(line)))
        finally:
            selector.close()
            os.close(self._pong_fd)
            stdout.close()  # the reader is its only user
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
        if event == "loading":
            with self._state:
                self.report = wire.report_of(message.get("report"))
                self.checked = True
                self._state.notify_all()
            if self._load_watch is not None and self.report is not None and self.report.kind == "ai-data":
                self._load_watch.loading(self.report.size_bytes)
            return
        if event == "ready":
            if self._load_watch is not None:
                self._load_watch.end(loaded=True)
            fingerprint = message.get("fingerprint")
            with self._state:
                self.report = wire.report_of(message.get("report"))
                self.fingerprint = None if fingerprint is None else tuple(fingerprint)
                self.ready = True
                self._state.notify_all()
            return
        if event == "failed":
            with self._state:
                self.failure = wire.error_of(message, self.path)
                self._state.notify_all()
            return
        if message.get("shrink") and self._on_shrink is not None:
            self._on_shrink()
        if event == "notice":
            self._notify(str(message["message"]))
            return
        if event == "saved":
            self._notify(str(message["message"]))
            with self._state:
                handle = self._saves.pop(int(message["pid"]), None)
            if handle is not None:
                handle.ended(message)
            with self._state:
                self._state.notify_all()  # `wait_idle`
            return
        request = int(message["id"])
        if event == "error":
            message = {**message, "error": wire.error_of(message, self.path)}
            if message["type"] == "MemoryError":
                with self._state:  # the child exits now: the next call starts another
                    if self.failure is None:
                        self.failure = WorkerError(
                            f"the worker process (pid {self.pid}) ran out of memory; "
                            "the next call starts another from the file as last saved"
                        )
        with self._state:
            on_answer = self._requests.get(request)
            if event != "progress":
                self._requests.pop(request, None)
                self._state.notify_all()  # `wait_idle`
        if on_answer is not None:
            on_answer(message)

    def _died(self) -> None:
        """Fails every open request once the child is gone."""
        if self._load_watch is not None:
            self._load_watch.end(loaded=False)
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
            saves = list(self._saves.values())
            self._saves.clear()
            self._state.notify_all()
        for handle in saves:
            handle.lost(failure)
        for on_answer in pending:
            on_answer({"ev": "died", "error": failure})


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


def _import_roots() -> list[str]:
    """The directories the child needs on its path: where flipcore and
    _flipcore were imported from here."""
    package_root = Path(__file__).resolve().parents[3]
    module_root = native.module_directory() or package_root
    return list(dict.fromkeys([str(package_root), str(module_root)]))
