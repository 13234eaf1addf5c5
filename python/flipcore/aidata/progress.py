"""Progress of a long file operation, for people watching a terminal.

Nothing is shown for the first second, so quick operations stay silent. Then
a tqdm bar when the stream is a terminal, and otherwise a plain line every
few seconds and at the end (logs and pipes get no carriage returns)."""

from __future__ import annotations

import sys
import time
from types import TracebackType
from typing import Any, Self, TextIO

QUIET_SECONDS = 1.0
LINE_SECONDS = 5.0


def format_bytes(count: int) -> str:
    """A size as people read it: "812 bytes", "3.4 MB", "1.2 GB"."""
    size = float(count)
    for unit in ("bytes", "kB", "MB", "GB"):
        if size < 1000 or unit == "GB":
            return f"{count:,} bytes" if unit == "bytes" else f"{size:.1f} {unit}"
        size /= 1000
    raise AssertionError("unreachable")


def describe_load(stage: str, size: int, percent: int | str | None = None, *, restarting: bool = False) -> str:
    """The words of an AI data load under way, wherever it is shown:
    "loading AI data (1.2 GB)… 45 %" (`stage`: "loading" or "checking";
    without `percent`, the line before any figure is in; "{percent}" for a
    native watcher, which puts its figure there); `restarting`: the engine's
    worker is starting again after it stopped."""
    line = f"{stage} AI data ({format_bytes(size)})…"
    if percent is not None:
        line += f" {percent} %"
    return f"engine restarting: {line}" if restarting else line


class ByteProgress:
    """A progress callback (done, total) in bytes; use it as a context manager
    so that a bar is closed."""

    def __init__(self, label: str, stream: TextIO | None = None, clock: Any = time.monotonic) -> None:
        self.label = label
        self.stream = sys.stderr if stream is None else stream
        self._clock = clock
        self._started = clock()
        self._last_line = self._started
        self._bar: Any = None
        self._use_bar = self.stream.isatty()
        self._shown = False

    def __call__(self, done: int, total: int) -> None:
        now = self._clock()
        if now - self._started < QUIET_SECONDS:
            return
        if self._bar is None and self._use_bar:
            self._bar = _tqdm_bar(self.label, total, self.stream)
            self._use_bar = self._bar is not None
        if self._bar is not None:
            self._bar.update(done - self._bar.n)
        elif not self._shown or now - self._last_line >= LINE_SECONDS or done == total:
            percent = 100 * done // total if total else 100
            print(f"{self.label}: {percent}% ({format_bytes(done)} of {format_bytes(total)})", file=self.stream)
            self._last_line = now
        self._shown = True

    @property
    def shown(self) -> bool:
        return self._shown

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        if self._bar is not None:
            self._bar.close()


def _tqdm_bar(label: str, total: int, stream: TextIO) -> Any:
    try:
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        return None
    return tqdm(total=total, desc=label, unit="B", unit_scale=True, file=stream, leave=False)
