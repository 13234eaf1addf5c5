"""How far a worker process has loaded its AI data file, seen from the parent.

The worker's load is one call of the module that holds the worker's
interpreter lock until it is done, so the worker itself cannot report. But
the module reads the file with read(), so the worker's read position on the
file (/proc/PID/fdinfo, through `native.read_position`) is how far the load
has got, and the parent can read it from outside. The worker says when its
check of the file is over and the load starts ("loading"); from then on the
only descriptor of the file with a moving position is the load's (the check's
is closed by then, and the lock's stays at 0), so the positions seen are
those of one sequential read: they only grow.
"""

from __future__ import annotations

import logging
import os
import threading
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Literal

from flipcore import native

# How often the parent looks at the worker's read position.
LOAD_INTERVAL = 0.1

log = logging.getLogger("flipcore.engine.worker")

Why = Literal["start", "restart", "replacement"]


@dataclass(frozen=True)
class LoadProgress:
    """`done` of the file's `total` bytes loaded by a worker that is starting
    (`why`: the engine's first worker, one started again after a worker died,
    or a replacement loading a trimmed file while the old worker answers)."""

    done: int
    total: int
    why: Why

    @property
    def percent(self) -> int:
        return 100 if self.total <= 0 or self.done >= self.total else 100 * self.done // self.total

    @property
    def finished(self) -> bool:
        return self.done >= self.total


LoadListener = Callable[[LoadProgress], None]


class LoadWatch:
    """A thread that reports the load of `path` by process `pid` to `listener`
    every `interval` seconds, from `loading()` until `end(loaded)`, which
    reports the whole file when it was loaded."""

    def __init__(self, pid: int, path: Path, listener: LoadListener, why: Why, interval: float) -> None:
        self._pid = pid
        self._path = os.fsencode(path)
        self._listener = listener
        self._why = why
        self._interval = interval
        self._ended = threading.Event()
        self._total = 0
        self._thread: threading.Thread | None = None

    def loading(self, total: int) -> None:
        """The worker's check is over and it loads `total` bytes now."""
        if total <= 0 or self._ended.is_set():
            return
        self._total = total
        self._thread = threading.Thread(target=self._run, name=f"flipcore-load-watch-{self._pid}", daemon=True)
        self._thread.start()

    def end(self, loaded: bool) -> None:
        """The load is over (`loaded`: whole); the last report is sent before
        this returns, and none after."""
        self._ended.set()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join()
        if loaded and self._total:
            self._tell(LoadProgress(self._total, self._total, self._why))

    def _run(self) -> None:
        while not self._ended.wait(self._interval):
            done = native.read_position(self._pid, self._path)
            if done is not None:
                self._tell(LoadProgress(min(done, self._total), self._total, self._why))

    def _tell(self, progress: LoadProgress) -> None:
        try:
            self._listener(progress)
        except Exception:
            log.exception("a load progress listener failed")
