"""What the protocol servers need from an engine: searches that run in the
background, report each finished depth, and stop when told.

`SearchEngine` is the part of the worker engine's interface the servers use;
`flipcore.worker.WorkerEngine` provides it. `Threaded` puts the in-process
`Engine` behind the same interface (a search thread deepening one depth at a
time), for sessions without a worker: it can stop only between depths.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Protocol

from ..engine import Engine, SearchResult, predict_next
from ..position import Move, Position


class Progress(Protocol):
    """One completed depth of a running search (values seen from side 1)."""

    @property
    def depth(self) -> int: ...
    @property
    def value(self) -> float: ...
    @property
    def best(self) -> Move | None: ...
    @property
    def pv(self) -> tuple[Move | None, ...]: ...
    @property
    def seconds(self) -> float: ...


class Search(Protocol):
    def on_progress(self, callback: Callable[[Progress], None]) -> None: ...
    def cancel(self) -> None: ...
    def result(self, timeout: float | None = None) -> SearchResult: ...
    def done(self) -> bool: ...


class SearchEngine(Protocol):
    def start(self, position: Position, depth: int | None = None, seconds: float | None = None) -> Search: ...
    def ping(self, timeout: float = 1.0) -> float: ...
    def save(self) -> None: ...
    def close(self) -> None: ...


class SearchStopped(Exception):
    """A search was cancelled before it completed any depth."""


@dataclass(frozen=True)
class DepthDone:
    depth: int
    value: float
    best: Move | None
    pv: tuple[Move | None, ...]
    seconds: float


class _ThreadedSearch:
    def __init__(self, engine: Engine, position: Position, depth: int | None, seconds: float | None) -> None:
        self._engine = engine
        self._position = position
        self._depth = depth if depth is not None else (None if seconds is not None else engine.depth)
        self._seconds = seconds
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._callbacks: list[Callable[[Progress], None]] = []
        self._reports: list[DepthDone] = []
        self._last: SearchResult | None = None
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="flipcore-search", daemon=True)
        self._thread.start()

    def on_progress(self, callback: Callable[[Progress], None]) -> None:
        with self._lock:
            self._callbacks.append(callback)
            seen = list(self._reports)
        for report in seen:
            callback(report)

    def cancel(self) -> None:
        self._stop.set()

    def done(self) -> bool:
        return not self._thread.is_alive()

    def result(self, timeout: float | None = None) -> SearchResult:
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise TimeoutError("the search is still running")
        if self._error is not None:
            raise self._error
        if self._last is None:
            raise SearchStopped("the search was cancelled before it completed a depth")
        return self._last

    def _run(self) -> None:
        began = time.perf_counter()
        deepest = max(1, self._position.cells.count(0))
        target = deepest if self._depth is None else max(1, min(self._depth, deepest))
        times: list[float] = []
        depth = 1
        try:
            while not self._stop.is_set():
                result = self._engine.best_moves(self._position, depth)
                times.append(result.seconds)
                self._last = SearchResult(result.moves, result.value, depth, time.perf_counter() - began)
                best = result.moves[0] if result.moves else None
                self._report(DepthDone(depth, result.value, best, (best,) if best else (), self._last.seconds))
                if depth >= target or not result.moves:
                    break
                spent = time.perf_counter() - began
                if self._seconds is not None and spent + predict_next(times) > self._seconds:
                    break
                depth += 1
        except BaseException as e:  # handed to result()
            self._error = e

    def _report(self, report: DepthDone) -> None:
        with self._lock:
            self._reports.append(report)
            callbacks = list(self._callbacks)
        for callback in callbacks:
            callback(report)


class Threaded:
    """The in-process Engine as a SearchEngine: one search at a time, each on
    a thread; starting a search cancels and waits out the running one."""

    def __init__(self, engine: Engine) -> None:
        self.engine = engine
        self._running: _ThreadedSearch | None = None

    def start(self, position: Position, depth: int | None = None, seconds: float | None = None) -> Search:
        if self._running is not None:
            self._running.cancel()
            self._running._thread.join()
        self._running = _ThreadedSearch(self.engine, position, depth, seconds)
        return self._running

    def ping(self, timeout: float = 1.0) -> float:
        return 0.0

    def save(self) -> None:
        self._wait()
        self.engine.save()

    def close(self) -> None:
        if self._running is not None:
            self._running.cancel()
        self._wait()
        self.engine.close()

    def _wait(self) -> None:
        if self._running is not None:
            self._running._thread.join()
