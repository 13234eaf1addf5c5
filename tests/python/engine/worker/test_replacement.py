"""A table past twice its budget is shrunk by a replacement worker that loads
the trimmed file while the old one goes on answering; loads report their
progress from the worker's read position on the file."""

from __future__ import annotations

import os
import signal
from pathlib import Path

import pytest
from flipcore import start_position
from flipcore.aidata import inspect
from flipcore.aidata.lock import lock_path_for
from flipcore.engine.worker import LoadProgress, WorkerEngine
from flipcore.engine.worker import replacement

from big_tables import write_table

BUDGET = 10_000_000
PROBE = start_position()


def rss_kb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def assert_watched_load(loads: list[LoadProgress], why: str, total: int, steps: int = 0) -> None:
    """A load seen growing (in at least `steps` steps before its end) up to
    the whole file. How many steps a watcher sees depends on how fast the
    file loads, so only a load large enough to take a while asks for them."""
    seen = [p.done for p in loads if p.why == why]
    assert seen == sorted(seen), "the read position went back"
    assert seen[-1] == total and loads[-1].percent == 100
    assert len({d for d in seen if d < total}) >= steps, f"too few steps seen: {seen}"


@pytest.fixture
def grown(tmp_path):
    """A file four times the budget, as a long session leaves it."""
    return write_table(tmp_path / "grown.bin", 4 * BUDGET / 1_000_000)


def test_the_replacement_takes_over_while_the_old_worker_answers(grown):
    loads: list[LoadProgress] = []
    notes: list[str] = []
    with WorkerEngine(grown, depth=1, budget=BUDGET, on_load=loads.append, load_interval=0.002, notify=notes.append) as engine:
        expected = engine.best_moves(PROBE, depth=4)
        old_pid, old_rss = engine.pid, rss_kb(engine.pid)
        handle = engine.save_in_background()
        assert handle is not None and handle.wait(60).error is None
        assert inspect(grown).size_bytes <= BUDGET
        answered_during_the_load = 0
        while engine.pid == old_pid:
            result = engine.best_moves(PROBE, depth=4)
            assert (result.value, result.moves) == (expected.value, expected.moves)
            answered_during_the_load += engine.replacing and engine.pid == old_pid
            assert engine.replacing or engine.pid != old_pid, notes
        assert answered_during_the_load >= 1
        assert engine.wait_replacement(30)
        new_pid = engine.pid
        assert not Path(f"/proc/{old_pid}").exists(), "the old worker is still there"
        assert rss_kb(new_pid) < old_rss
        # The replacement holds the file now: it writes it, under its own lock.
        assert Path(lock_path_for(grown)).read_text().strip() == str(new_pid)
        result = engine.best_moves(PROBE, depth=4)
        assert (result.value, result.moves) == (expected.value, expected.moves)
        assert engine.save()
    assert_watched_load(loads, "replacement", inspect(grown).size_bytes)
    assert not any("could not" in n for n in notes), notes


def test_a_replacement_that_fails_to_start_keeps_the_old_worker(grown, monkeypatch):
    notes: list[str] = []
    with WorkerEngine(grown, depth=1, budget=BUDGET, notify=notes.append) as engine:
        old_pid = engine.pid
        engine.best_moves(PROBE, depth=3)
        monkeypatch.setattr(replacement, "START_SECONDS", 0.0)  # no standby starts that fast
        assert engine.save()
        assert engine.wait_replacement(30)
        assert engine.pid == old_pid
        assert any("could not start a replacement worker" in n and "keeps its worker" in n for n in notes), notes
        assert engine.best_moves(PROBE, depth=3).depth == 3
        assert engine.save()  # still the file's writer


def test_the_first_load_reports_its_progress_and_can_run_behind_the_constructor(tmp_path):
    path = write_table(tmp_path / "big.bin", 80)
    loads: list[LoadProgress] = []
    engine = WorkerEngine(path, depth=1, autosave=False, on_load=loads.append, load_interval=0.002, wait_loaded=False)
    with engine:
        assert engine.ai_data_report is not None and engine.ai_data_report.records > 0  # checked already
        assert not engine.loaded
        assert engine.best_moves(PROBE, depth=2).depth == 2  # waits for the load
        assert engine.loaded
    assert_watched_load(loads, "start", path.stat().st_size, steps=3)


def children() -> set[int]:
    found: set[int] = set()
    for task in Path(f"/proc/{os.getpid()}/task").iterdir():
        found |= {int(pid) for pid in (task / "children").read_text().split()}
    return found


def test_closing_while_a_replacement_loads_leaves_no_worker_behind(grown):
    before = children()
    engine = WorkerEngine(grown, depth=1, budget=BUDGET)
    engine.best_moves(PROBE, depth=2)
    assert engine.save()
    assert engine.replacing
    engine.close()
    assert engine.wait_replacement(30)
    assert children() <= before
    assert not Path(lock_path_for(grown)).exists()  # nobody holds the file


def test_a_worker_that_dies_while_its_replacement_loads_is_replaced_by_it(grown):
    loads: list[LoadProgress] = []
    with WorkerEngine(grown, depth=1, budget=BUDGET, on_load=loads.append, load_interval=0.002) as engine:
        engine.best_moves(PROBE, depth=2)
        assert engine.save()
        old_pid = engine.pid
        os.kill(old_pid, signal.SIGKILL)
        assert engine.wait_replacement(30)
        assert engine.pid != old_pid
        assert engine.best_moves(PROBE, depth=2).depth == 2
        assert {p.why for p in loads} == {"start", "replacement"}  # no restart of its own
        assert Path(lock_path_for(grown)).read_text().strip() == str(engine.pid)
