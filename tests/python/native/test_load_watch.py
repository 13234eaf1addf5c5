"""The native watcher of an in-process load: the engine's `init` holds the
interpreter lock, so a thread of `_flipcore_aidata` reads this process's
position on the file and writes the progress line, and stops writing when
the load is over."""

from __future__ import annotations

import os
import re
import time
from pathlib import Path

import pytest
from flipcore import native
from flipcore.aidata.progress import describe_load

from big_tables import write_table
from terminals import read_screen

FIGURE = re.compile(r"loading AI data \(80\.0 MB\)… (\d+) %")


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    return write_table(tmp_path_factory.mktemp("load") / "big.bin", 80)


def watched_load(path: Path, fd: int, **timing: float) -> None:
    """Loads `path` into this process's table under a watcher writing to `fd`."""
    line = describe_load("loading", path.stat().st_size, "{percent}")
    try:
        with native.watch_load(os.fsencode(path), path.stat().st_size, line, fd=fd, **timing):
            native.load(os.fsencode(path))
    finally:
        native.empty_table()


def drain(fd: int) -> bytes:
    os.set_blocking(fd, False)
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


def test_a_load_shows_growing_figures_and_nothing_once_it_is_over(big):
    read, write = os.pipe()
    try:
        watched_load(big, write, quiet=0, interval=0.005, plain_interval=0.005)
        written = drain(read)
        time.sleep(0.05)
        assert drain(read) == b"", "the watcher wrote after the load"
    finally:
        os.close(read)
        os.close(write)
    lines = written.decode().splitlines()
    figures = [int(FIGURE.fullmatch(line).group(1)) for line in lines]  # every line is one figure
    assert figures == sorted(figures) and len(set(figures)) >= 3, figures
    assert figures[-1] <= 100


def test_on_a_terminal_one_line_is_rewritten_and_erased_at_the_end(big):
    leader, follower = os.openpty()
    try:
        watched_load(big, follower, quiet=0, interval=0.005)
    finally:
        os.close(follower)
    written = read_screen(leader).decode()
    assert "\n" not in written
    assert written.endswith("\r\x1b[K")
    shown = [part.removesuffix("\x1b[K") for part in written.split("\r") if part.removesuffix("\x1b[K")]
    assert len(shown) >= 3 and all(FIGURE.fullmatch(text) for text in shown), shown


def test_a_load_within_the_quiet_time_writes_nothing(big):
    read, write = os.pipe()
    try:
        watched_load(big, write, quiet=30, interval=0.005, plain_interval=0.005)
        assert drain(read) == b""
    finally:
        os.close(read)
        os.close(write)


@pytest.mark.parametrize("timing", [{"interval": 0.0}, {"plain_interval": -1.0}, {"quiet": float("nan")}])
def test_a_watch_that_would_spin_or_never_start_is_refused(big, timing):
    with pytest.raises(ValueError, match="load watch"):
        with native.watch_load(os.fsencode(big), big.stat().st_size, "{percent}", **timing):
            pass
