"""Following a running search in the terminal.

The worker engine searches in its own process, so this process only waits,
in short ticks: between ticks it shows each completed depth as it arrives
and, on a terminal, keeps one line up to date in place (depth, value, best
move, elapsed time), which is cleared when the answer is in. When the output
is not a terminal, each completed depth is one plain line and nothing is
redrawn. A Ctrl-C while waiting cancels the search before it propagates.
"""

from __future__ import annotations

import queue
import time
from typing import TextIO

from flipcore.game.notation import square_name
from flipcore.engine.search import Progress
from flipcore.draw.words import describe_evaluation
from flipcore.engine.worker import Search

# How often the line in place is redrawn while a search runs.
TICK_SECONDS = 0.1

_CLEAR_LINE = "\r\x1b[K"


def describe_progress(progress: Progress) -> str:
    """"depth 5  value +1.25  best e6" (the elapsed time is added by the caller)."""
    best = "pass" if progress.best is None else square_name(progress.best)
    return f"depth {progress.depth}  value {describe_evaluation(progress.evaluation)}  best {best}"


class ThinkingLine:
    """What a search shows while it runs, on `out`; `live` when `out` is a
    terminal, whose line is rewritten in place."""

    def __init__(self, out: TextIO, live: bool, label: str = "thinking") -> None:
        self.out = out
        self.live = live
        self.label = label
        self.completed_depths: list[Progress] = []
        self._drawn = False

    @property
    def latest(self) -> Progress | None:
        return self.completed_depths[-1] if self.completed_depths else None

    def completed(self, progress: Progress) -> None:
        """A depth is done."""
        self.completed_depths.append(progress)
        if not self.live:
            self.out.write(f"{self.label}: {describe_progress(progress)}  {progress.seconds:.3f} s\n")
            self.out.flush()

    def tick(self, elapsed: float) -> None:
        """Redraws the line in place (terminals only)."""
        if not self.live:
            return
        what = "..." if self.latest is None else describe_progress(self.latest)
        self.out.write(f"{_CLEAR_LINE}{self.label}: {what}  {elapsed:.1f} s")
        self.out.flush()
        self._drawn = True

    def clear(self) -> None:
        """Removes the line in place, so the answer is printed where it was."""
        if self._drawn:
            self.out.write(_CLEAR_LINE)
            self.out.flush()
            self._drawn = False


def follow[T](search: Search[T], line: ThinkingLine) -> T:
    """Waits for `search`, showing its progress on `line`, and returns its
    result. A KeyboardInterrupt meanwhile cancels the search, then goes on."""
    arrived: queue.SimpleQueue[Progress] = queue.SimpleQueue()
    # Called on the engine's reader thread: it only hands the progress over.
    search.on_progress(arrived.put)
    began = time.monotonic()
    try:
        while True:
            try:
                result = search.result(timeout=TICK_SECONDS)
            except TimeoutError:
                _show_arrived(arrived, line)
                line.tick(time.monotonic() - began)
                continue
            _show_arrived(arrived, line)
            return result
    except BaseException:
        search.cancel()
        raise
    finally:
        line.clear()


def _show_arrived(arrived: queue.SimpleQueue[Progress], line: ThinkingLine) -> None:
    while True:
        try:
            line.completed(arrived.get_nowait())
        except queue.Empty:
            return
