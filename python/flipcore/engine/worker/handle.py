"""`Search`: the handle of one request running in a worker process.

The engine's reader thread feeds it (progress, then one outcome); any thread
may wait on it, iterate its progress or cancel it, and asyncio code may
await it. Listeners are called on the reader thread, in order.
"""

from __future__ import annotations

import asyncio
import logging
import threading
from collections.abc import AsyncIterator, Callable, Generator, Iterator
from typing import Any, cast

from flipcore.engine.search import Progress
from flipcore.engine.worker.worker_errors import SearchCancelled

log = logging.getLogger("flipcore.engine.worker")

# A listener gets each Progress, then None once the outcome is in.
Listener = Callable[[Progress | None], None]


class Search[T]:
    """A running search: `progress()`, `on_progress()`, `cancel()`,
    `result(timeout)`, `done()`, `await search` and `aprogress()`.

    `result` gives the answer: for a cancelled search or one stopped by its
    deadline, the deepest depth it completed; SearchCancelled when it was
    cancelled before completing any; WorkerError when the worker died.
    """

    def __init__(self, request: int, cancel: Callable[[int], None]) -> None:
        self.request = request
        self._cancel = cancel
        self._changed = threading.Condition()
        self._progress: list[Progress] = []
        self._listeners: list[Listener] = []
        # Calls listeners one at a time, so each sees progress in order even
        # while it is being replayed to a listener that just joined.
        self._dispatch = threading.RLock()
        self._finished = False
        self._value: T | None = None
        self._error: BaseException | None = None

    # ------------------------------------------------------------ callers

    def done(self) -> bool:
        """Whether the outcome (an answer or an error) is in."""
        with self._changed:
            return self._finished

    def cancel(self) -> None:
        """Asks the worker to stop; returns at once. The result is then what
        the search had completed (or SearchCancelled)."""
        if not self.done():
            self._cancel(self.request)

    def result(self, timeout: float | None = None) -> T:
        """The outcome, waiting up to `timeout` seconds (None: as long as it
        takes); TimeoutError when it is not in by then."""
        with self._changed:
            if not self._changed.wait_for(lambda: self._finished, timeout):
                raise TimeoutError(f"the search did not finish within {timeout} s")
            if self._error is not None:
                raise self._error
            return cast(T, self._value)

    def progress(self) -> Iterator[Progress]:
        """Each completed depth, from the first, as it arrives; ends with the search."""
        seen = 0
        while True:
            with self._changed:
                while not self._finished and len(self._progress) <= seen:
                    self._changed.wait()
                fresh = self._progress[seen:]
                finished = self._finished
            yield from fresh
            seen += len(fresh)
            if finished and not fresh:
                return

    def on_progress(self, callback: Callable[[Progress], None]) -> None:
        """Calls `callback` with each completed depth, those already in
        first (on this thread), the later ones on the engine's reader thread,
        which delivers every answer of the engine: a callback must return
        quickly and must not wait for a search's result."""

        def listener(progress: Progress | None) -> None:
            if progress is not None:
                callback(progress)

        self._listen(listener)

    def when_done(self, callback: Callable[[], None]) -> None:
        """Calls `callback` once the outcome is in (at once if it already is)."""

        def listener(progress: Progress | None) -> None:
            if progress is None:
                callback()

        self._listen(listener)

    def __await__(self) -> Generator[Any, None, T]:
        return self._wait().__await__()

    async def aprogress(self) -> AsyncIterator[Progress]:
        """Async iteration of each completed depth, for asyncio code."""
        loop = asyncio.get_running_loop()
        queue: asyncio.Queue[Progress | None] = asyncio.Queue()
        self._listen(lambda progress: _call_soon(loop, queue.put_nowait, progress))
        while (progress := await queue.get()) is not None:
            yield progress

    async def _wait(self) -> T:
        loop = asyncio.get_running_loop()
        finished: asyncio.Future[None] = loop.create_future()

        def wake(progress: Progress | None) -> None:
            if progress is None:
                _call_soon(loop, _settle, finished)

        self._listen(wake)
        await finished
        return self.result(0)

    def _listen(self, listener: Listener) -> None:
        with self._dispatch:
            with self._changed:
                past = list(self._progress)
                finished = self._finished
                self._listeners.append(listener)
            for progress in past:
                _safely(listener, progress)
            if finished:
                _safely(listener, None)

    # ------------------------------------------------------- reader thread

    def add_progress(self, progress: Progress) -> None:
        with self._dispatch:
            with self._changed:
                if self._finished:
                    return
                self._progress.append(progress)
                listeners = list(self._listeners)
                self._changed.notify_all()
            for listener in listeners:
                _safely(listener, progress)

    def finish(self, value: T | None = None, error: BaseException | None = None) -> None:
        with self._dispatch:
            with self._changed:
                if self._finished:
                    return
                self._finished = True
                self._value = value
                self._error = error
                listeners = list(self._listeners)
                self._changed.notify_all()
            for listener in listeners:
                _safely(listener, None)

    def cancelled(self) -> None:
        self.finish(error=SearchCancelled(f"search {self.request} was cancelled before completing a depth"))


def _safely(listener: Listener, progress: Progress | None) -> None:
    try:
        listener(progress)
    except Exception:
        log.exception("a progress listener failed")


def _call_soon(loop: asyncio.AbstractEventLoop, function: Callable[..., object], *args: object) -> None:
    try:
        loop.call_soon_threadsafe(function, *args)
    except RuntimeError:
        pass  # the loop is closed: nobody is waiting any more


def _settle(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)
