"""Shrinking a worker's table without stalling its searches: a replacement.

A save that trims the file to its budget leaves the table as large as it
was. Once the table has grown past twice the budget (the save says so:
"shrink"), the in-process engine loads the trimmed file again, a pause of one
load. A worker engine does not pause: it starts a replacement worker, a
standby that loads the trimmed file without taking the file's lock, while
the old worker goes on answering every request. Memory briefly holds both
tables (the old one and the trimmed one).

When the standby has loaded, the swap waits for a moment when the old worker
has nothing in flight (no request, no background save: the engine runs one
search at a time, so such moments come between requests; a long search
postpones the swap until it ends, so a request never moves from one worker
to another and none is lost or answered twice). Then, under the engine's
lock, so that no request is sent meanwhile:

1. the file must be as the standby loaded it (a save of the old worker since
   then would make the standby's table stale: the standby is dropped, and
   that save, which asked to shrink too, starts another);
2. the old worker `retire`s: it gives up the lock without saving (the file
   holds what its last save wrote; entries searched since are lost, as with
   the in-process reload) and exits;
3. the standby `adopt`s the file: it takes the lock and becomes the worker
   that every later request goes to.

The swap takes two round trips to idle processes, about a millisecond. A
standby that fails to start (no memory for a second table, a file that
cannot be read, no answer within START_SECONDS) leaves the old worker in
place, and `notify` says so; the next save that trims asks again. When the
old worker dies while the standby loads, the standby, once loaded, takes its
place as its restart (from the file as last saved, as any restart), unless
the engine's next call has already started another worker (which drops the
standby).
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Protocol

from flipcore.engine.ai_data_session import Notify, file_fingerprint
from flipcore.engine.worker.child_process import START_SECONDS, WorkerProcess
from flipcore.engine.worker.worker_errors import WorkerError

# How long the swap waits for an idle worker to answer `retire` or `adopt`.
SWAP_SECONDS = 30.0


class Workers(Protocol):
    """What a replacement needs of its engine."""

    process: WorkerProcess
    closed: bool


class Replacement:
    """The replacements of one engine's worker, one at a time, each on a
    thread of its own (see the module docstring)."""

    def __init__(
        self,
        workers: Workers,
        engine_lock: threading.Lock,
        spawn_standby: Callable[[], WorkerProcess],
        new_request: Callable[[], int],
        notify: Notify,
    ) -> None:
        self._workers = workers
        self._engine_lock = engine_lock
        self._spawn_standby = spawn_standby
        self._new_request = new_request
        self._notify = notify
        self._state = threading.Condition()
        self._wanted = False
        self._running = False
        self.standby: WorkerProcess | None = None

    @property
    def running(self) -> bool:
        with self._state:
            return self._running

    def want(self) -> None:
        """A save says the table would shrink: start a replacement, unless one
        runs (it then tries again when it is over)."""
        with self._state:
            self._wanted = True
            if self._running:
                return
            self._running = True
        threading.Thread(target=self._run, name="flipcore-worker-replacement", daemon=True).start()

    def wait(self, timeout: float | None = None) -> bool:
        """Waits until no replacement runs; whether none does."""
        with self._state:
            return self._state.wait_for(lambda: not self._running, timeout)

    def cancel(self) -> None:
        """Drops the standby, if one is loading (the engine closes, or starts
        a worker of its own after one died)."""
        with self._state:
            self._wanted = False
            standby = self.standby
        if standby is not None:
            standby.kill("was a replacement no longer wanted")

    def _run(self) -> None:
        try:
            while True:
                with self._state:
                    if not self._wanted:
                        return
                    self._wanted = False
                self._replace()
        finally:
            with self._state:
                self._running = False
                self.standby = None
                self._state.notify_all()

    def _replace(self) -> None:
        with self._engine_lock:
            if self._workers.closed or not self._workers.process.alive:
                return
            old = self._workers.process
            standby = self._spawn_standby()
            with self._state:
                self.standby = standby
        try:
            standby.wait_ready(START_SECONDS)
        except Exception as e:  # noqa: BLE001 - any failure keeps the old worker, and is said
            if not self._workers.closed and self.standby is standby:
                self._notify(
                    f"could not start a replacement worker to shrink the table ({e}); "
                    "the engine keeps its worker, and its table stays as large as it is"
                )
            return
        if not self._swap(old, standby):
            standby.close(save=False, request=0)
            return
        old.close(save=False, request=0)  # it is exiting: wait for it here, not under the lock

    def _swap(self, old: WorkerProcess, standby: WorkerProcess) -> bool:
        """Makes `standby` the engine's worker once `old` is idle (or dead:
        the standby then serves as the restart); False when the standby is
        not to be used after all."""
        while True:
            old.wait_idle()
            with self._engine_lock:
                if self._workers.closed or self._workers.process is not old or not standby.alive:
                    return False
                if old.alive and not old.idle:
                    continue  # a request came in between: wait for it too
                if old.path is not None and file_fingerprint(old.path) != standby.fingerprint:
                    return False  # saved since the standby loaded it: that save asked again
                crashed = not old.alive
                if crashed:
                    old.close(save=False, request=0)  # until it has exited it may hold the lock
                elif not self._retire(old):
                    return False
                try:
                    standby.call(self._new_request(), {"op": "adopt"}, SWAP_SECONDS)
                except Exception as e:  # noqa: BLE001 - said, or left to the usual restart
                    if crashed or isinstance(e, WorkerError):
                        old.close(save=False, request=0)  # gone or going: the next call starts a worker
                        return False
                    self._notify(f"the replacement worker could not take the AI data file ({e}); it will not write it")
                self._workers.process = standby
                return True

    def _retire(self, old: WorkerProcess) -> bool:
        """Has the idle `old` worker give up the file; False (and said) when
        it keeps it."""
        try:
            old.closing = True
            old.call(self._new_request(), {"op": "retire"}, SWAP_SECONDS)
        except Exception as e:  # noqa: BLE001 - the old worker keeps the file
            if not old.alive:
                return True  # it died as it let go: the standby is all there is
            old.closing = False
            self._notify(f"could not hand the AI data to a replacement worker ({e}); the engine keeps its worker")
            return False
        return True
