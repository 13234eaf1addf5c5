"""The machinery both protocol servers share: input read on its own thread,
output written whole lines at a time, and searches run as cancellable jobs.

A server's main loop takes events from one queue: each input line, the end
of input, and the end of a job. It never blocks on a search, so a command
that arrives mid-search is seen at once and may cancel it.
"""

from __future__ import annotations

import queue
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import IO

from flipcore.engine.search import MoveValue, SearchResult
from flipcore.game.position import Position
from flipcore.engine.worker import SearchCancelled
from flipcore.apps.protocol.port import SearchEngine, SearchHandle
from flipcore.engine.search import Progress

# How often a search stopped by an interrupt not meant for it is started again.
STRAY_CANCEL_RETRIES = 2
# A cancel that reaches the worker just as it begins a search can be lost
# there; a job that has not ended this long after its cancel is cancelled again.
RECANCEL_SECONDS = 1.0
# At the end of input, how long a cancelled job may take to end before the
# session closes the engine anyway (the close stops any search still running).
ABANDON_WAIT = 10.0


class Output:
    """Whole lines to a text stream, flushed at once; safe from any thread."""

    def __init__(self, stream: IO[str]) -> None:
        self._stream = stream
        self._lock = threading.Lock()

    def write(self, text: str) -> None:
        with self._lock:
            try:
                self._stream.write(text)
                self._stream.flush()
            except (BrokenPipeError, ValueError):
                pass  # the peer has gone; the end of input will follow

    def line(self, text: str) -> None:
        self.write(text + "\n")


@dataclass(frozen=True)
class Line:
    text: str


@dataclass(frozen=True)
class EndOfInput:
    pass


@dataclass(frozen=True)
class JobDone:
    job: CommandJob


Event = Line | EndOfInput | JobDone


def read_lines(stream: IO[str], events: queue.Queue[Event]) -> threading.Thread:
    """Starts a thread that posts every line of `stream`, then EndOfInput."""

    def pump() -> None:
        try:
            for text in stream:
                events.put(Line(text.rstrip("\r\n")))
        except (OSError, ValueError, UnicodeDecodeError):
            pass
        events.put(EndOfInput())

    thread = threading.Thread(target=pump, name="protocol-input", daemon=True)
    thread.start()
    return thread


class Deadline:
    """Cancels a search `seconds` from now, then again every RECANCEL_SECONDS
    while it runs: a cancel that reaches the worker just as the search begins
    (a busy machine can delay its start that long) is lost, and a single one
    would leave a deep search running far past its time. `passed` is set once
    the deadline has come."""

    def __init__(self, seconds: float, search: SearchHandle[SearchResult] | SearchHandle[list[MoveValue]]) -> None:
        self.passed = threading.Event()
        self._stopped = threading.Event()
        self._search = search
        self._thread = threading.Thread(target=self._run, args=(seconds,), name="protocol-deadline", daemon=True)
        self._thread.start()

    def _run(self, seconds: float) -> None:
        if self._stopped.wait(seconds):
            return
        self.passed.set()
        while not self._search.done():
            self._search.cancel()
            if self._stopped.wait(RECANCEL_SECONDS):
                return

    def cancel(self) -> None:
        """The search has ended: no more cancels."""
        self._stopped.set()


class Cancelled(Exception):
    """Raised inside a job whose search was cancelled before completing a depth."""


class CommandJob:
    """Work on its own thread that runs searches on the engine; `cancel()`
    stops the running search at once and makes the job's later searches
    return straight away. The job posts JobDone when it ends."""

    def __init__(self, engine: SearchEngine, events: queue.Queue[Event], work: Callable[[CommandJob], None]) -> None:
        self.engine = engine
        self._events = events
        self._work = work
        self._cancelled = threading.Event()
        self._lock = threading.Lock()
        self._search: SearchHandle[SearchResult] | SearchHandle[list[MoveValue]] | None = None
        self.error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="protocol-job", daemon=True)
        self._thread.start()

    @property
    def cancelled(self) -> bool:
        return self._cancelled.is_set()

    def search(
        self,
        position: Position,
        depth: int | None = None,
        seconds: float | None = None,
        progress: Callable[[Progress], None] | None = None,
    ) -> SearchResult:
        """A search on the job's engine to `depth` plies, within `seconds`
        (either may be None). After a cancel it gives what the search had
        completed; Cancelled when that is nothing."""
        for _ in range(STRAY_CANCEL_RETRIES):
            try:
                return self._search_once(position, depth, seconds, progress)
            except SearchCancelled:
                # Not cancelled by this job: the interrupt meant for a search
                # that had just ended reached this one. Start it again.
                continue
        return self._search_once(position, depth, seconds, progress)

    def _search_once(
        self,
        position: Position,
        depth: int | None,
        seconds: float | None,
        progress: Callable[[Progress], None] | None,
    ) -> SearchResult:
        if self.cancelled:
            raise Cancelled()
        with self._lock:
            # The engine takes a depth or a time, not both: with both, the
            # search goes to the depth and a timer stops it at the deadline.
            search = self.engine.start(position, depth=depth, seconds=None if depth is not None else seconds)
            self._search = search
        deadline = Deadline(seconds, search) if seconds is not None and depth is not None else None
        if progress is not None:
            search.on_progress(progress)
        if self.cancelled:
            search.cancel()
        try:
            return search.result()
        except SearchCancelled:
            if self.cancelled:
                raise Cancelled() from None
            if deadline is not None and deadline.passed.is_set():
                # The deadline came before depth 1 was done: depth 1 is always answered.
                return self.engine.start(position, depth=1).result()
            raise
        except Exception as e:
            if self.cancelled:
                raise Cancelled() from e
            raise
        finally:
            if deadline is not None:
                deadline.cancel()
            with self._lock:
                self._search = None

    def values(self, position: Position, depth: int, seconds: float | None = None) -> list[MoveValue] | None:
        """Every legal move's value at `depth`, best first; None when `seconds`
        ran out first. Cancelled when the job is cancelled."""
        if self.cancelled:
            raise Cancelled()
        with self._lock:
            search = self.engine.start_values(position, depth)
            self._search = search
        deadline = None if seconds is None else Deadline(seconds, search)
        if self.cancelled:
            search.cancel()
        try:
            values = search.result()
        finally:
            if deadline is not None:
                deadline.cancel()
            with self._lock:
                self._search = None
        if self.cancelled:
            raise Cancelled()
        if deadline is not None and deadline.passed.is_set():
            return None
        return values

    def cancel(self) -> None:
        self._cancelled.set()
        with self._lock:
            if self._search is not None:
                self._search.cancel()

    def stop(self, wait: float | None = None) -> bool:
        """Cancels the job and waits for it to end (at most `wait` seconds,
        None: as long as it takes), repeating the cancel while it runs;
        whether it has ended."""
        deadline = None if wait is None else time.monotonic() + wait
        self.cancel()
        while True:
            step = RECANCEL_SECONDS if deadline is None else min(RECANCEL_SECONDS, deadline - time.monotonic())
            if step <= 0 or self.join(step):
                return self.done()
            self.cancel()

    def join(self, timeout: float | None = None) -> bool:
        """Waits for the job to end (at most `timeout` seconds); whether it has."""
        self._thread.join(timeout)
        return not self._thread.is_alive()

    def done(self) -> bool:
        return not self._thread.is_alive()

    def _run(self) -> None:
        try:
            self._work(self)
        except Cancelled:
            pass
        except BaseException as e:  # reported by the server, never lost
            self.error = e
        finally:
            self._events.put(JobDone(self))
