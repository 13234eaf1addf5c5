"""Progress of a long run: a tqdm bar on a terminal, plain lines otherwise.

Both count searches (positions), with the rate and the time left; plain
lines come at most every `interval` seconds and once at the end, so a log
file gets a readable trace.
"""

from __future__ import annotations

import sys
import time
from typing import Any, TextIO


class ProgressBar:
    def __init__(self, total: int, done: int = 0, stream: TextIO | None = None, interval: float = 5.0) -> None:
        self.stream = stream or sys.stderr
        self.total = total
        self.done = done
        self._start_done = done
        self._began = time.monotonic()
        self._last = 0.0
        self._interval = interval
        self._bar: Any = None
        if self.stream.isatty():
            try:
                from tqdm import tqdm  # type: ignore[import-untyped]

                self._bar = tqdm(total=total, initial=done, unit="pos", file=self.stream, smoothing=0.1)
            except ImportError:
                pass

    def advance(self, searches: int) -> None:
        """Counts `searches` more (fewer when negative: a chunk's searches
        taken back before it runs again)."""
        self.done += searches
        if self._bar is not None:
            self._bar.update(searches)
            return
        now = time.monotonic()
        if now - self._last >= self._interval:
            self._last = now
            self.stream.write(self.line() + "\n")
            self.stream.flush()

    def line(self) -> str:
        elapsed = time.monotonic() - self._began
        rate = (self.done - self._start_done) / elapsed if elapsed > 0 else 0.0
        left = max(0, self.total - self.done) / rate if rate > 0 else float("inf")
        # The first second's rate says little about the rest.
        eta = "?" if left == float("inf") or elapsed < 2.0 else f"{left:.0f} s"
        if self.done >= self.total:
            eta = "0 s"
        done = min(self.done, self.total)  # a count past the total would be a fault; never show one
        percent = 100.0 * done / self.total if self.total else 100.0
        return f"progress: {done}/{self.total} positions ({percent:.0f}%), {rate:.1f}/s, ETA {eta}"

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        else:
            self.stream.write(self.line() + "\n")
            self.stream.flush()
