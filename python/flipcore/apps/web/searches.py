"""The search queue: every page's searches, one at a time, on one worker engine.

The worker engine runs one search at a time, so the pages' requests wait.
They wait in three tiers: engine moves first (a game is waiting for its
turn), then hints, then the evaluations that fill the graphs (background
work, run only when no page waits for anything else; a running one is
cancelled and put back the moment a move or hint arrives). Within a tier
the pages take turns, one job each, so a page that asks for twenty
searches waits for them itself, and another page's engine move waits at
most for the search that is running.

Every search is bounded by the server's `max_seconds`, depth searches
included: at the deadline the search is stopped and answers with the deepest
depth it completed (a hint with the moves it valued so far).

Starting a search may wait for the worker's first load of the AI data file
(the server starts serving while it loads) or restart a dead worker, which
loads the file again; either can take seconds, so a search is started on a
thread, and the event loop goes on serving pages meanwhile. The queue tells
every page how far the load has got ("loading AI data (1.2 GB)… 45 %", from
the engine's load progress, `LoadNews`), when the worker died and when it is
back (`Owner.engine_notice`), and a job that the worker's death interrupted
is run again once. A replacement worker's load (a table shrunk to its
budget) stalls nothing, so the pages hear nothing of it.

The engine's file is saved only between searches (`idle()` holds the
engine while it is saved).
"""

from __future__ import annotations

import asyncio
import contextlib
import itertools
import logging
import os
import threading
from collections import deque
from collections.abc import AsyncIterator
from dataclasses import dataclass, field
from typing import Literal, Protocol


from collections.abc import Callable

from flipcore.aidata.progress import describe_load, format_bytes
from flipcore.engine.search import MoveValue, SearchResult
from flipcore.engine.worker import LoadProgress, Progress, Search, SearchCancelled, WorkerEngine, WorkerError
from flipcore.game.position import Position

log = logging.getLogger("flipcore.apps.web")

Purpose = Literal["move", "hint", "eval"]
Outcome = SearchResult | list[MoveValue] | None
"""A move or evaluation search gives a SearchResult, a hint the value of every
move; None when the job was cancelled."""

# A depth search stopped at its deadline before it completed a depth is
# answered by a search this short (depth 1 always completes).
FALLBACK_SECONDS = 0.05
FALLBACK_HINT_DEPTH = 2
# Starting a search that takes longer than this is a worker (re)loading its file.
SLOW_START_SECONDS = 0.3


class Owner(Protocol):
    """Who hears about a job: the page's session."""

    def job_started(self, job: PageJob) -> None: ...

    def job_progress(self, job: PageJob, progress: Progress) -> None: ...

    def job_finished(self, job: PageJob, result: Outcome, error: str | None) -> None: ...

    def engine_notice(self, text: str | None, restarted: bool) -> None: ...


_ids = itertools.count(1)


@dataclass(eq=False)
class PageJob:
    owner: Owner
    purpose: Purpose
    position: Position
    depth: int
    seconds: float | None = None
    id: int = field(default_factory=lambda: next(_ids))
    cancelled: bool = False
    running: bool = False
    preempted: bool = False
    timed_out: bool = False
    retried: bool = False

    @property
    def urgent(self) -> bool:
        return self.purpose != "eval"


TIERS: tuple[Purpose, ...] = ("move", "hint", "eval")


class _Line(dict[Purpose, deque[PageJob]]):
    """One page's waiting jobs, by purpose."""

    def __init__(self) -> None:
        super().__init__((purpose, deque()) for purpose in TIERS)

    def waiting(self) -> int:
        return sum(len(jobs) for jobs in self.values())


class LoadNews:
    """The engine's load progress (its `on_load`, called on a watcher
    thread) carried to the queue on the event loop. Made before the engine,
    which starts loading before the application and its loop exist: what
    came before `connect` is handed over then."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._latest: LoadProgress | None = None
        self._target: tuple[asyncio.AbstractEventLoop, Callable[[LoadProgress], None]] | None = None

    def __call__(self, progress: LoadProgress) -> None:
        with self._lock:
            self._latest = progress
            target = self._target
        if target is not None:
            loop, listener = target
            with contextlib.suppress(RuntimeError):  # the loop is closed: nobody is listening
                loop.call_soon_threadsafe(listener, progress)

    def connect(self, loop: asyncio.AbstractEventLoop, listener: Callable[[LoadProgress], None]) -> None:
        with self._lock:
            self._target = (loop, listener)
            latest = self._latest
        if latest is not None:
            loop.call_soon(listener, latest)


class SearchQueue:
    def __init__(self, engine: WorkerEngine, max_seconds: float | None = None) -> None:
        self.engine = engine
        self.max_seconds = max_seconds
        self.changed = False  # a search completed since the last save
        self.owners: set[Owner] = set()  # the pages that hear engine notices
        self.notice: str | None = None  # the engine's news now, for pages that open meanwhile
        self._shown_load: tuple[str, int] | None = None  # the load and figure the pages have
        self._lines: dict[Owner, _Line] = {}  # in turn order: the next page first
        self._wake = asyncio.Event()
        self._engine_free = asyncio.Lock()
        self._current: PageJob | None = None
        self._search: Search[SearchResult] | Search[list[MoveValue]] | None = None
        self._worker_died = False

    # ------------------------------------------------------------ callers

    def submit(self, job: PageJob) -> None:
        self._lines.setdefault(job.owner, _Line())[job.purpose].append(job)
        running = self._current
        if job.urgent and running is not None and not running.urgent:
            running.preempted = True  # put back by `_run_one` once it stops
            if self._search is not None:  # else cancelled as soon as it has started
                self._search.cancel()
        self._wake.set()

    def pending(self) -> int:
        """The jobs waiting or running."""
        waiting = sum(line.waiting() for line in self._lines.values())
        return waiting + (self._current is not None)

    def cancel(self, job: PageJob) -> None:
        """Stops `job`: dropped from the queue, or its search cancelled. The
        owner hears `job_finished(job, None, None)` once it has stopped."""
        if job.cancelled:
            return
        job.cancelled = True
        if job is self._current:
            if self._search is not None:
                self._search.cancel()
            return
        line = self._lines.get(job.owner)
        waiting = line[job.purpose] if line is not None else deque()
        if job in waiting:
            waiting.remove(job)
            job.owner.job_finished(job, None, None)

    def cancel_all(self, owner: Owner) -> None:
        line = self._lines.pop(owner, None)
        jobs = [] if line is None else [job for tier in line.values() for job in tier]
        if self._current is not None and self._current.owner is owner:
            jobs.append(self._current)
        for job in jobs:
            job.cancelled = True
            if job is self._current and self._search is not None:
                self._search.cancel()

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

    # ------------------------------------------------------------ turns

    def _next(self) -> PageJob | None:
        """The first job of the highest tier that has one, from the pages in
        turn order; the page served goes to the back of the turn."""
        for tier in TIERS:
            for owner, line in self._lines.items():
                if line[tier]:
                    job = line[tier].popleft()
                    del self._lines[owner]
                    self._lines[owner] = line  # to the back of the turn
                    return job
        return None

    def _put_back(self, job: PageJob) -> None:
        self._lines.setdefault(job.owner, _Line())[job.purpose].appendleft(job)

    # ------------------------------------------------------------ running

    async def _run_one(self, job: PageJob) -> None:
        self._current, job.running = job, True
        job.owner.job_started(job)
        result: Outcome = None
        error: str | None = None
        deadline: asyncio.TimerHandle | None = None
        try:
            search = await self._start(job)
            self._search = search
            if job.cancelled or job.preempted:
                search.cancel()
            if self.max_seconds is not None:
                deadline = asyncio.get_running_loop().call_later(
                    self.max_seconds, _stop_at_deadline, job, search
                )
            async for progress in search.aprogress():
                if not job.cancelled:
                    job.owner.job_progress(job, progress)
            result = await _answer(search, job, self.engine)
            self.changed = True
        except SearchCancelled:
            result = None
        except WorkerError as e:
            if not job.retried and not job.cancelled:
                self._worker_died = True
                self._tell_all(f"the engine stopped ({e}); restarting it…", restarted=False)
                job.retried = True
                self._put_back(job)
                return
            error = f"the engine failed: {e}"
        except Exception as e:  # the queue must outlive any one search
            log.exception("search %s failed", job.id)
            error = f"the search failed: {e}"
        finally:
            if deadline is not None:
                deadline.cancel()
            self._current, self._search, job.running = None, None, False
        if job.preempted and not job.cancelled and error is None:
            job.preempted = False
            self._put_back(job)
            return
        job.owner.job_finished(job, None if job.cancelled else result, error)

    async def _start(self, job: PageJob) -> Search[SearchResult] | Search[list[MoveValue]]:
        """Starts `job`'s search on a thread: a dead worker is started again
        there, which loads the AI data file; the pages hear about it."""
        loop = asyncio.get_running_loop()
        slow = loop.call_later(SLOW_START_SECONDS, self._tell_loading)
        try:
            if job.purpose == "hint":
                return await asyncio.to_thread(self.engine.start_values, job.position, job.depth)
            return await asyncio.to_thread(
                self.engine.start,
                job.position,
                None if job.seconds else job.depth,
                job.seconds,
            )
        finally:
            slow.cancel()
            if self._worker_died:
                self._worker_died = False
                self._tell_all(None, restarted=True)

    def _tell_loading(self) -> None:
        self._worker_died = True
        if self._shown_load is not None:
            return  # the load's progress is on the pages already
        if not self.engine.loaded:
            self._tell_all(f"loading AI data{_size_of(self.engine)}…", restarted=False)
        else:
            self._tell_all(f"engine restarting: loading AI data{_size_of(self.engine)}…", restarted=False)

    def load_progress(self, progress: LoadProgress) -> None:
        """The engine's load has got this far: the pages see the figure (each
        whole percent once), and hear when it is done."""
        if progress.why == "replacement":
            return
        if progress.finished:
            self._tell_all(None, restarted=True)
            return
        shown = (progress.why, progress.percent)
        if shown == self._shown_load:
            return
        first = self._shown_load is None
        text = describe_load("loading", progress.total, progress.percent, restarting=progress.why == "restart")
        self._tell_all(text, restarted=False, log_it=first)
        self._shown_load = shown

    def _tell_all(self, text: str | None, *, restarted: bool, log_it: bool = True) -> None:
        if text is not None and log_it:
            log.warning("flipcore serve: %s", text)
        self.notice = text
        self._shown_load = None  # `load_progress` marks its own
        for owner in list(self.owners):
            owner.engine_notice(text, restarted)


def _stop_at_deadline(job: PageJob, search: Search[SearchResult] | Search[list[MoveValue]]) -> None:
    job.timed_out = True
    search.cancel()


async def _answer(
    search: Search[SearchResult] | Search[list[MoveValue]], job: PageJob, engine: WorkerEngine
) -> Outcome:
    """The search's answer. One stopped at its deadline before it had
    anything to answer with is answered by a short search instead: a move by
    a search of FALLBACK_SECONDS, a hint by the values at FALLBACK_HINT_DEPTH."""
    try:
        answer = await search
        if answer or not job.timed_out:
            return answer
    except SearchCancelled:
        if not job.timed_out or job.cancelled or job.preempted:
            raise
    if job.purpose == "hint":
        values = await asyncio.to_thread(engine.start_values, job.position, FALLBACK_HINT_DEPTH)
        return await values
    quick = await asyncio.to_thread(engine.start, job.position, None, FALLBACK_SECONDS)
    return await quick


def _size_of(engine: WorkerEngine) -> str:
    if engine.path is None:
        return ""
    try:
        return f" ({format_bytes(os.path.getsize(engine.path))})"
    except OSError:
        return ""
