"""Where chunks run: local worker processes, or the workers of a Dask cluster.

Both executors take the jobs and report back through `Events`: searches
done so far (for the progress bar), each finished chunk's Outcome, each
chunk run again and each chunk given up on. A chunk whose worker dies (or
whose task fails) is run once more, the searches it had reported taken back
from the count (so the bar never passes its total); a second failure is
reported and the run goes on without it.

Local workers are long-lived processes, one chunk at a time each, talking to
the coordinator over a pipe; the coordinator watches each process's
sentinel, so it knows which chunk a dead worker held. They ignore SIGINT:
Ctrl-C reaches the coordinator, which stops them itself. On Linux they also
die with the coordinator, so a killed run leaves no searches behind.
"""

from __future__ import annotations

import errno
import math
import multiprocessing
import multiprocessing.connection
import os
import queue
import signal
import sys
import time
import traceback
import uuid
from collections import deque
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from multiprocessing.process import BaseProcess
from typing import Any, Protocol

from flipcore.apps.batch.jobs import Job, Outcome
from flipcore.apps.batch.analysis import run_job

ATTEMPTS = 2


@dataclass
class Events:
    progress: Callable[[int], None]
    done: Callable[[Outcome], None]
    failed: Callable[[int, str], None]
    retried: Callable[[int, str], None] = lambda index, reason: None
    # Asked before each chunk is handed out: True stops handing out (the
    # chunks running finish; the others are left for a later run).
    stop: Callable[[], bool] = lambda: False


# What a full disk says: a chunk failing so is not tried again, it would only fail again.
DISK_FULL = tuple(os.strerror(code) for code in (errno.ENOSPC, errno.EDQUOT))


def disk_full(reason: str) -> bool:
    return any(text in reason for text in DISK_FULL)


def usable_cores() -> int:
    """The cores this process may run on (its CPU affinity), not the machine's."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # no affinity on this platform
        return os.cpu_count() or 1


class Executor(Protocol):
    @property
    def workers(self) -> int: ...

    def run(self, jobs: Sequence[Job], part_path: Callable[[int], str], events: Events) -> None: ...

    def describe(self) -> str: ...


# ---------------------------------------------------------------- local processes


class ProgressReports:
    """Searches counted and handed on to `report`: the first at once (the bar
    starts moving, and a chunk whose worker dies soon after has a count to
    take back), then at most every `seconds`, and what is left by `flush`.
    A message per position would cost the worker a pickling and a write for
    each; a progress bar needs far fewer."""

    def __init__(self, report: Callable[[int], None], seconds: float) -> None:
        self._report = report
        self._seconds = seconds
        self._pending = 0
        self._last = -math.inf

    def __call__(self, searches: int) -> None:
        self._pending += searches
        now = time.monotonic()
        if now - self._last >= self._seconds:
            self._last = now
            self.flush()

    def flush(self) -> None:
        if self._pending:
            pending, self._pending = self._pending, 0
            self._report(pending)


# A local worker reports its searches to the coordinator this often at most.
LOCAL_REPORT_SECONDS = 0.1


def _die_with_parent() -> None:
    if sys.platform.startswith("linux"):
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _worker_main(conn: multiprocessing.connection.Connection) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _die_with_parent()
    while True:
        try:
            message = conn.recv()
        except EOFError:
            return
        if message is None:
            return
        job, part_path = message
        reports = ProgressReports(lambda n: conn.send(("progress", n)), LOCAL_REPORT_SECONDS)
        try:
            outcome = run_job(job, part_path, progress=reports)
        except Exception:  # noqa: BLE001 - any failure of a job is reported back, the worker lives on
            conn.send(("error", traceback.format_exc(limit=3)))
        else:
            reports.flush()  # the chunk's reports add up to its size before it is done
            conn.send(("done", outcome))


class _Slot:
    def __init__(self, context: Any) -> None:
        self.conn, child = context.Pipe()
        self.process: BaseProcess = context.Process(target=_worker_main, args=(child,), daemon=True)
        self.process.start()
        child.close()
        self.job: Job | None = None
        self.reported = 0  # searches of the current job reported so far

    def stop(self) -> None:
        if self.process.is_alive():
            self.process.terminate()
        self.process.join(5)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.conn.close()


class LocalExecutor:
    """A pool of `workers` processes (default: one per core the process may use)."""

    def __init__(self, workers: int | None = None) -> None:
        self.workers = workers or usable_cores()
        self._context = multiprocessing.get_context("spawn")

    def describe(self) -> str:
        return f"{self.workers} local worker processes"

    def run(self, jobs: Sequence[Job], part_path: Callable[[int], str], events: Events) -> None:
        pending = deque(jobs)
        attempts: dict[int, int] = {}
        slots = [_Slot(self._context) for _ in range(min(self.workers, len(jobs)))]
        try:
            while (pending and not events.stop()) or any(s.job for s in slots):
                for i, slot in enumerate(slots):
                    if slot.job is None and pending and not events.stop():
                        if not slot.process.is_alive():
                            slot.stop()
                            slots[i] = slot = _Slot(self._context)
                        slot.job = pending.popleft()
                        slot.reported = 0
                        attempts[slot.job.index] = attempts.get(slot.job.index, 0) + 1
                        slot.conn.send((slot.job, part_path(slot.job.index)))
                busy = [s for s in slots if s.job]
                waitables: list[Any] = [s.conn for s in busy] + [s.process.sentinel for s in busy]
                multiprocessing.connection.wait(waitables)
                for i, slot in enumerate(slots):
                    job = slot.job
                    if job is None:
                        continue
                    trouble = self._serve(slot, events)
                    if trouble is None:
                        continue
                    if not slot.process.is_alive():
                        slots[i] = _Slot(self._context)
                        slot.stop()
                    slot.job = None
                    if slot.reported:
                        events.progress(-slot.reported)
                    if attempts[job.index] < ATTEMPTS and not disk_full(trouble):
                        events.retried(job.index, trouble)
                        pending.appendleft(job)
                    else:
                        events.failed(job.index, trouble if disk_full(trouble) else f"failed twice: {trouble}")
        finally:
            for slot in slots:
                slot.stop()

    @staticmethod
    def _serve(slot: _Slot, events: Events) -> str | None:
        """Handles what the slot's worker sent. None while all is well, else
        what went wrong: the worker died, or the job raised."""
        try:
            while slot.conn.poll():
                kind, payload = slot.conn.recv()
                if kind == "progress":
                    slot.reported += payload
                    events.progress(payload)
                elif kind == "done":
                    slot.job = None
                    events.done(payload)
                    return None
                else:
                    lines = str(payload).strip().splitlines()
                    return lines[-1] if lines else "the job raised"
        except EOFError, OSError:
            pass
        if slot.process.is_alive():
            return None
        slot.process.join()
        return f"its worker died (exit status {slot.process.exitcode})"


# ---------------------------------------------------------------- Dask


# A Dask task reports its searches to the coordinator this often at most.
REPORT_SECONDS = 0.5


def run_remote(job: Job, topic: str | None = None) -> Outcome:
    """The task a Dask worker runs: the chunk's part comes back as bytes;
    with a `topic`, the searches done are logged as events of that topic,
    (job index, attempt, count), at most every REPORT_SECONDS, so the bar
    moves within a chunk. The attempt is drawn afresh each time the task
    runs: a count from a new attempt tells that the scheduler ran the task
    again (its worker was lost, or it failed)."""
    if topic is None:
        return run_job(job, None)
    from distributed import get_worker

    worker = get_worker()
    attempt = uuid.uuid4().hex[:8]
    worker.log_event(topic, (job.index, attempt, 0))
    # No flush at the end: the coordinator sets a finished chunk's count to its size.
    report = ProgressReports(lambda n: worker.log_event(topic, (job.index, attempt, n)), REPORT_SECONDS)
    return run_job(job, None, progress=report)


class ClusterUnavailable(Exception):
    """The scheduler cannot be reached, or has no workers."""


class DaskExecutor:
    """The workers of a Dask cluster, reached through its scheduler.

    The number of workers is asked of the scheduler when the run is planned
    (waiting up to `timeout` for a first worker), so that the chunks fit the
    cluster; workers that join later get work too.
    """

    def __init__(self, address: str, timeout: float = 30.0) -> None:
        self.address = address
        self.timeout = timeout
        self._workers: int | None = None

    @property
    def workers(self) -> int:
        if self._workers is None:
            with self._client() as client:
                try:
                    client.wait_for_workers(1, timeout=self.timeout)
                except TimeoutError:
                    raise ClusterUnavailable(f"the Dask scheduler at {self.address} has no workers") from None
                self._workers = len(client.scheduler_info().get("workers", {}))
        return self._workers

    def describe(self) -> str:
        return f"Dask cluster at {self.address} ({self.workers} workers)"

    def _client(self) -> Any:
        from distributed import Client

        try:
            return Client(self.address, timeout=self.timeout)  # type: ignore[no-untyped-call]
        except (OSError, TimeoutError) as e:
            raise ClusterUnavailable(f"cannot reach the Dask scheduler at {self.address}: {e}") from None

    def dashboard(self) -> str | None:
        """The address of the cluster's dashboard, None when it has none."""
        with self._client() as client:
            try:
                link: str | None = client.dashboard_link
            except (KeyError, AttributeError):
                return None
            return link if client.scheduler_info().get("services", {}).get("dashboard") else None

    def run(self, jobs: Sequence[Job], part_path: Callable[[int], str], events: Events) -> None:
        """Submits every chunk and follows them: published searches move the
        bar within a chunk (each chunk's count capped at its size, and set to
        its size when it ends), finished chunks are handed on in the order
        they end."""
        from distributed import wait

        with self._client() as client:
            token = uuid.uuid4().hex[:8]
            topic = f"flipcore-batch-progress-{token}"
            # Events arrive on the client's thread; the counts are taken here.
            arrived: queue.SimpleQueue[tuple[int, str, int]] = queue.SimpleQueue()
            client.subscribe_topic(topic, lambda event: arrived.put(event[1]))
            futures = {
                client.submit(
                    run_remote, job, topic, key=f"flipcore-batch-{token}-{job.index}", pure=False, retries=ATTEMPTS - 1
                ): job
                for job in jobs
            }
            counts = _ChunkCounts(jobs, events)
            try:
                pending = set(futures)
                while pending:
                    try:
                        finished, pending = wait(pending, timeout=REPORT_SECONDS, return_when="FIRST_COMPLETED")  # type: ignore[no-untyped-call]
                    except TimeoutError:  # none ended within the interval: only the counts move
                        finished = set()
                    for index, attempt, searches in _drain(arrived):
                        counts.report(index, attempt, searches)
                    if events.stop():  # what is not finished is left for a later run
                        break
                    for future in finished:
                        job = futures[future]
                        try:
                            outcome = future.result()
                        except Exception as e:  # noqa: BLE001 - a failed task (after its retry) is reported, the run goes on
                            counts.close(job.index, finished=False)
                            events.failed(job.index, f"{type(e).__name__}: {e}")
                            continue
                        counts.close(job.index, finished=True)
                        events.done(outcome)
            finally:
                client.unsubscribe_topic(topic)
                client.cancel(list(futures))


class _ChunkCounts:
    """The searches each chunk's current attempt has reported to the bar:
    capped at the chunk's size, set to it when the chunk ends, taken back
    when it fails or when a new attempt shows that the task runs again."""

    def __init__(self, jobs: Sequence[Job], events: Events) -> None:
        self._events = events
        self._sizes = {job.index: job.size for job in jobs}
        self._reported = dict.fromkeys(self._sizes, 0)
        self._attempt: dict[int, str] = {}
        self._closed: set[int] = set()

    def report(self, index: int, attempt: str, searches: int) -> None:
        if index in self._closed or index not in self._sizes:
            return
        if self._attempt.setdefault(index, attempt) != attempt:
            self._attempt[index] = attempt
            self._take_back(index)
            self._events.retried(index, "its task started again (its worker was lost, or the task failed)")
        self._step(index, searches)

    def close(self, index: int, *, finished: bool) -> None:
        if finished:
            self._step(index, self._sizes[index])
        else:
            self._take_back(index)
        self._closed.add(index)

    def _step(self, index: int, searches: int) -> None:
        step = min(searches, self._sizes[index] - self._reported[index])
        if step > 0:
            self._reported[index] += step
            self._events.progress(step)

    def _take_back(self, index: int) -> None:
        if self._reported[index]:
            self._events.progress(-self._reported[index])
            self._reported[index] = 0


def _drain(arrived: queue.SimpleQueue[tuple[int, str, int]]) -> list[tuple[int, str, int]]:
    """The counts waiting, without blocking."""
    out = []
    while True:
        try:
            out.append(arrived.get_nowait())
        except queue.Empty:
            return out
