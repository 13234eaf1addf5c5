"""The AI data budget in use: search stalls during saves, and a game's file.

1. Stalls. A worker engine loads a generated table (by default about 1 GB,
   less when the machine has little memory free; --mb to choose), then
   answers depth-1 searches back to back from a second thread while the
   main thread saves the table: in place (the worker does nothing else
   meanwhile), in the background (a forked saver), and in the background
   over a budget of a third of the table (the saver trims the file, and a
   replacement worker loads the trimmed file while the old one answers,
   then takes over). Printed: the longest gap between two answers around
   each save (through the replacement's takeover), the save's time, the
   time the engine was held to start it, and for the replacement its load
   time and both workers' memory.

2. A game under the default budget: engine against engine with a time
   limit per move (short by default: 20 plies at 0.5 s; --full: 60 plies at
   1 s), then the file's size and the next start-up (opening an Engine on
   the file, which loads it).

3. What watching a load costs: the in-process load of the trimmed file
   alone and under the native watcher (a line every 0.1 s to a pipe), best
   of three each.

    ./dev run python3 bench/bench_budget.py [--mb N] [--full] [--dir DIR]
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from pathlib import Path

from flipcore import Engine, native, start_position
from flipcore.aidata import layout
from flipcore.aidata.budget import DEFAULT_BUDGET_BYTES
from flipcore.aidata.progress import format_bytes
from flipcore.engine.worker import WorkerEngine, WorkerError
from flipcore.game.rules import is_game_over, legal_moves, play, settle

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_aidata import generate, warm  # noqa: E402 - the generator of the file tools' bench


# What a save hands back: waits until the save has ended.
Finish = Callable[[], None]


def available_mb() -> int:
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1000
    return 0


def rss_mb(pid: int) -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1000
    return 0.0


def stall_around(engine: WorkerEngine, save: Callable[[], Finish]) -> tuple[float, float, float, str | None]:
    """The longest gap between two search answers from 0.2 s before `save`
    starts to 0.5 s after it ends (and any replacement it started has taken
    over); the save's time; the time `save` held the caller before it
    returned its work to the background (or the whole save, in place); a
    line on the replacement, when one took over."""
    gaps: list[tuple[float, float]] = []  # (answered at, gap before it)
    stop = threading.Event()
    position = start_position()

    def probe() -> None:
        last = time.perf_counter()
        while not stop.is_set():
            engine.best_moves(position, depth=1)
            now = time.perf_counter()
            gaps.append((now, now - last))
            last = now

    old_pid, old_rss = engine.pid, rss_mb(engine.pid)
    thread = threading.Thread(target=probe)
    thread.start()
    time.sleep(0.2)
    began = time.perf_counter()
    finish = save()
    held = time.perf_counter() - began
    finish()
    took = time.perf_counter() - began
    # The worker takes a background save's outcome in between requests, and a
    # replacement loads the trimmed table, while the probe goes on.
    time.sleep(0.1)
    engine.wait_replacement(600)
    replaced = time.perf_counter()
    time.sleep(0.5)
    stop.set()
    thread.join()
    note = None
    if engine.pid != old_pid:
        during = max(gap for at, gap in gaps if at > began + took)
        note = (
            f"  the replacement took over {replaced - began - took:.2f} s after the save ended "
            f"(longest search stall from the save's end on: {during * 1000:.1f} ms); "
            f"worker memory {old_rss:.0f} MB before, {rss_mb(engine.pid):.0f} MB after"
        )
    return max(gap for _, gap in gaps), took, held, note


def in_place(engine: WorkerEngine) -> Finish:
    engine.save()
    return lambda: None


def in_background(engine: WorkerEngine) -> Finish:
    handle = engine.save_in_background()
    assert handle is not None

    def finish() -> None:
        outcome = handle.wait(600)
        assert outcome.error is None, outcome.error

    return finish


def stalls(work: Path, mb: int) -> None:
    path = work / "table.bin"
    keys = random.Random(1).randbytes(layout.KEYS.size)
    print(f"generating a table of about {mb} MB ...", flush=True)
    generate(str(path), keys, mb, 3, None)
    size = path.stat().st_size
    trimmed_copy = work / "trimmed.bin"
    shutil.copyfile(path, trimmed_copy)
    for name, file, budget, how in [
        ("in place", path, None, in_place),
        ("in the background", path, None, in_background),
        ("in the background, over budget", trimmed_copy, size // 3, in_background),
    ]:
        warm(str(file))
        with WorkerEngine(file, depth=1, budget=budget) as engine:
            engine.best_moves(start_position(), depth=1)  # the table has changed: a save writes
            gap, took, held, note = stall_around(engine, lambda: how(engine))  # noqa: B023 - called at once
            print(
                f"save of a {format_bytes(size)} table {name:<32} longest search stall {gap * 1000:7.1f} ms; "
                f"save {took:6.2f} s, engine held {held * 1000:7.1f} ms",
                flush=True,
            )
            if note is not None:
                print(note, flush=True)
            if budget is not None:
                print(f"  the file after the trim: {format_bytes(file.stat().st_size)} (budget {format_bytes(budget)})")


def game(work: Path, plies: int, seconds: float) -> None:
    path = work / "game.bin"
    position = settle(start_position())
    played = 0
    notes: list[str] = []
    with WorkerEngine(path, depth=1, notify=notes.append) as engine:
        while played < plies and not is_game_over(position):
            try:
                best = engine.best_moves(position, seconds=seconds).best
            except WorkerError as e:  # an overloaded machine; the next call starts another worker
                print(f"  ply {played + 1}: {e}", flush=True)
                best = None
            move = best if best is not None else legal_moves(position)[0]
            position = settle(play(position, move))
            played += 1
        closing = time.perf_counter()
    closed = time.perf_counter() - closing
    size = path.stat().st_size
    warm(str(path))
    began = time.perf_counter()
    with Engine(path, autosave=False):
        opened = time.perf_counter() - began
    print(
        f"{played} plies at {seconds} s a move, default budget {format_bytes(DEFAULT_BUDGET_BYTES)}: "
        f"file {format_bytes(size)}; the close (save and trim) {closed:.2f} s; "
        f"next start-up (open and load) {opened:.2f} s",
        flush=True,
    )
    for note in notes:
        print(f"  {note}")


def watched_loads(work: Path) -> None:
    path = work / "trimmed.bin"
    size = path.stat().st_size
    name = os.fsencode(path)
    warm(str(path))

    def load(watch: bool) -> float:
        native.empty_table()
        began = time.perf_counter()
        if watch:
            read, write = os.pipe()
            os.set_blocking(read, False)
            with native.watch_load(name, size, "{percent}", fd=write, quiet=0, interval=0.1, plain_interval=0.1):
                native.load(name)
            os.close(write)
            os.close(read)
        else:
            native.load(name)
        return time.perf_counter() - began

    plain = min(load(False) for _ in range(3))
    watched = min(load(True) for _ in range(3))
    native.empty_table()
    print(f"load of {format_bytes(size)}: {plain:.3f} s alone, {watched:.3f} s watched", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=int, default=None, help="table size in MB (default 1000, less if memory is short)")
    parser.add_argument("--full", action="store_true", help="the game at full length: 60 plies at 1 s a move")
    parser.add_argument("--dir", default=None, help="where the files go (default: the system's temporary directory)")
    args = parser.parse_args()
    # The file, the worker's table and the saver's copied pages: about five times the file.
    mb = args.mb if args.mb is not None else max(100, min(1000, available_mb() // 5))
    work = Path(tempfile.mkdtemp(prefix="flipcore-bench-budget-", dir=args.dir))
    try:
        stalls(work, mb)
        game(work, 60 if args.full else 20, 1.0 if args.full else 0.5)
        watched_loads(work)
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
