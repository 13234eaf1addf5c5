"""The search queue: every page's searches, one at a time, on one worker engine.

The worker engine runs one search at a time, so the pages' requests wait in
a queue. Engine moves and hints go first, in the order they came; the
evaluations that fill the pages' graphs are background work, run when
nothing else waits and cancelled (and put back) the moment a move or a hint
arrives, so a long evaluation never delays a game. Each job can be cancelled
while it waits or while it runs. The engine's file is saved only between
searches (`idle()` holds the engine while it is saved).

The queue never blocks the event loop: starting and cancelling a search
return at once, and results and progress are awaited.
"""

from __future__ import annotations

import asyncio
import contextlib
import itertools
import logging
from collections import deque
from collections.abc import AsyncIterator
from dataclasses import dataclass, field
from typing import Literal, Protocol

from flipcore.engine.search import MoveValue, SearchResult
from flipcore.game.position import Position
from flipcore.engine.worker import Progress, Search, SearchCancelled, WorkerEngine, WorkerError

log = logging.getLogger("flipcore.apps.web")

Purpose = Literal["move", "hint", "eval"]
Outcome = SearchResult | list[MoveValue] | None
"""A move or evaluation search gives a SearchResult, a hint the value of every
move; None when the job was cancelled."""


class Owner(Protocol):
    """Who hears about a job: the page's session."""

    def job_started(self, job: Job) -> None: ...

    def job_progress(self, job: Job, progress: Progress) -> None: ...

    def job_finished(self, job: Job, result: Outcome, error: str | None) -> None: ...


_ids = itertools.count(1)


@dataclass(eq=False)
class Job:
    owner: Owner
    purpose: Purpose
    position: Position
    depth: int
    seconds: float | None = None
    id: int = field(default_factory=lambda: next(_ids))
    cancelled: bool = False
    running: bool = False
    preempted: bool = False


class SearchQueue:
    def __init__(self, engine: WorkerEngine) -> None:
        self.engine = engine
        self.changed = False  # a search completed since the last save
        self._urgent: deque[Job] = deque()
        self._background: deque[Job] = deque()
        self._wake = asyncio.Event()
        self._engine_free = asyncio.Lock()
        self._current: Job | None = None
        self._search: _Cancellable | None = None

    def submit(self, job: Job) -> None:
        if job.purpose == "eval":
            self._background.append(job)
        else:
            self._urgent.append(job)
            running = self._current
            if running is not None and running.purpose == "eval" and self._search is not None:
                running.preempted = True  # put back by `_run_one` once it stops
                self._search.cancel()
        self._wake.set()

    def pending(self) -> int:
        """The jobs waiting or running."""
        return len(self._urgent) + len(self._background) + (self._current is not None)

    def cancel(self, job: Job) -> None:
        """Stops `job`: dropped from the queue, or its search cancelled. The
        owner hears `job_finished(job, None, None)` once it has stopped."""
        if job.cancelled:
            return
        job.cancelled = True
        if job is self._current:
            if self._search is not None:
                self._search.cancel()
            return
        for waiting in (self._urgent, self._background):
            if job in waiting:
                waiting.remove(job)
                job.owner.job_finished(job, None, None)

    def cancel_all(self, owner: Owner) -> None:
        for job in [*self._urgent, *self._background, *([self._current] if self._current else [])]:
            if job.owner is owner:
                self.cancel(job)

    @contextlib.asynccontextmanager
    async def idle(self) -> AsyncIterator[WorkerEngine]:
        """Holds the engine between two searches (for saving it)."""
        async with self._engine_free:
            yield self.engine

    async def run(self) -> None:
        """Runs the queue until cancelled."""
        try:
            while True:
                job = self._next()
                if job is None:
                    self._wake.clear()
                    await self._wake.wait()
                    continue
                async with self._engine_free:
                    await self._run_one(job)
        finally:
            if self._search is not None:
                self._search.cancel()

    def _next(self) -> Job | None:
        for waiting in (self._urgent, self._background):
            if waiting:
                return waiting.popleft()
        return None

    async def _run_one(self, job: Job) -> None:
        self._current, job.running = job, True
        job.owner.job_started(job)
        result: Outcome = None
        error: str | None = None
        search: Search[SearchResult] | Search[list[MoveValue]]
        try:
            if job.purpose == "hint":
                search = self.engine.start_values(job.position, depth=job.depth)
            else:
                search = self.engine.start(
                    job.position, depth=None if job.seconds else job.depth, seconds=job.seconds
                )
            self._search = search
            async for progress in search.aprogress():
                if not job.cancelled:
                    job.owner.job_progress(job, progress)
            result = await search
            self.changed = True
        except SearchCancelled:
            result = None
        except WorkerError as e:
            error = f"the engine failed: {e}"
        except Exception as e:  # the queue must outlive any one search
            log.exception("search %s failed", job.id)
            error = f"the search failed: {e}"
        finally:
            self._current, self._search, job.running = None, None, False
        if job.preempted and not job.cancelled and error is None:
            job.preempted = False
            self._background.appendleft(job)
            return
        job.owner.job_finished(job, None if job.cancelled else result, error)


class _Cancellable(Protocol):
    def cancel(self) -> None: ...
