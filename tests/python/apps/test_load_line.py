"""How the commands show a worker engine's load on stderr: nothing for a
load's first second, then a line rewritten in place on a terminal (erased at
the end) or a line now and then elsewhere; a replacement's load not at all."""

from __future__ import annotations

import io
import os

import pytest
from flipcore.aidata.progress import LINE_SECONDS, QUIET_SECONDS
from flipcore.apps.options import LoadLine
from flipcore.engine.worker import LoadProgress

from terminals import read_screen

TOTAL = 1_200_000_000


class Clock:
    def __init__(self) -> None:
        self.now = 100.0

    def __call__(self) -> float:
        return self.now


def feed(line: LoadLine, clock: Clock, steps: list[tuple[float, int]], why: str = "start") -> None:
    """Progress `done` at each time (seconds from the load's first report)."""
    began = clock.now
    for at, done in steps:
        clock.now = began + at
        line(LoadProgress(done, TOTAL, why))  # type: ignore[arg-type]


LOAD = [(0.0, 0), (0.5, 100_000_000), (QUIET_SECONDS + 0.1, 540_000_000), (QUIET_SECONDS + 0.3, 600_000_000),
        (QUIET_SECONDS + LINE_SECONDS + 0.2, 1_000_000_000), (QUIET_SECONDS + LINE_SECONDS + 0.4, TOTAL)]


def test_elsewhere_a_line_now_and_then_after_the_first_second():
    stream, clock = io.StringIO(), Clock()
    feed(LoadLine(stream, clock), clock, LOAD)
    assert stream.getvalue().splitlines() == ["loading AI data (1.2 GB)… 45 %", "loading AI data (1.2 GB)… 83 %"]


@pytest.mark.parametrize("why, prefix", [("start", ""), ("restart", "engine restarting: ")])
def test_on_a_terminal_one_line_rewritten_then_erased(why, prefix):
    leader, follower = os.openpty()
    with os.fdopen(follower, "w", encoding="utf-8") as stream:
        clock = Clock()
        feed(LoadLine(stream, clock), clock, LOAD, why)
    shown = read_screen(leader).decode()
    figures = [f"\r{prefix}loading AI data (1.2 GB)… {p} %\x1b[K" for p in (45, 50, 83)]
    assert shown == "".join(figures) + "\r\x1b[K"


def test_a_replacement_load_is_not_shown():
    stream, clock = io.StringIO(), Clock()
    feed(LoadLine(stream, clock), clock, LOAD, "replacement")
    assert stream.getvalue() == ""


def test_each_load_has_its_own_quiet_second():
    stream, clock = io.StringIO(), Clock()
    line = LoadLine(stream, clock)
    feed(line, clock, [(0.0, 0), (0.5, TOTAL)])  # a quick load
    clock.now += 10
    feed(line, clock, [(0.0, 0), (0.5, 600_000_000), (QUIET_SECONDS + 0.1, 700_000_000)], "restart")
    assert stream.getvalue().splitlines() == ["engine restarting: loading AI data (1.2 GB)… 58 %"]
