"""Background saves: a forked saver writes the table while the worker goes on
searching; a saver killed at any point leaves the old file or the new one."""

from __future__ import annotations

import contextlib
import os
import random
import signal
import time
from pathlib import Path

import pytest
from flipcore import replay_record, start_position
from flipcore.aidata import inspect
from flipcore.engine.worker import WorkerEngine


MIDDLE = replay_record("f5d6c3d3c4f4c5b3c2").position
# A game whose positions, searched one a round, each add entries to the table.
GAME = "f5d6c3d3c4f4c5b3c2e6c6b4b5d2e3a6c1b1"


def settled_state(pid: int) -> str:
    """The state once a signal just sent has taken effect (stopped or ended)."""
    for _ in range(1000):
        state = state_of(pid)
        if state in ("T", "t", "Z", "gone"):
            return state
        time.sleep(0.001)
    return state


def state_of(pid: int) -> str:
    """The process's state letter in /proc (R, S, T, Z, ...); "gone" once reaped."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return "gone"
    return text.rsplit(")", 1)[1].split()[0]


@pytest.fixture
def engine(tmp_path):
    notes: list[str] = []
    with WorkerEngine(tmp_path / "ai.bin", depth=3, budget=None, notify=notes.append) as worker:
        worker.notes = notes  # type: ignore[attr-defined]
        # Some megabytes of table: a save takes long enough to be caught in the act.
        worker.best_moves(MIDDLE, seconds=0.5)
        yield worker


def test_a_search_answers_while_the_save_is_being_written(engine, tmp_path):
    handle = engine.save_in_background()
    assert handle is not None
    os.kill(handle.pid, signal.SIGSTOP)  # the save now stays in progress until continued
    try:
        assert settled_state(handle.pid) == "T", "the saver ended before it could be held"
        answers = [engine.best_moves(start_position(), depth=d) for d in (1, 2, 3)]
        assert [a.depth for a in answers] == [1, 2, 3]
        assert state_of(handle.pid) == "T" and not handle.done()
        assert engine.save_in_background() is handle  # one save at a time
    finally:
        os.kill(handle.pid, signal.SIGCONT)
    outcome = handle.wait(60)
    assert outcome.error is None and outcome.report is not None
    assert outcome.report.size_bytes == (tmp_path / "ai.bin").stat().st_size
    assert outcome.report.entries == inspect(tmp_path / "ai.bin").records
    assert any(n.startswith("saved ") and n.endswith("in the background") for n in engine.notes)


def test_nothing_to_save_starts_no_saver(engine):
    first = engine.save_in_background()
    assert first is not None and first.wait(60).error is None
    assert engine.save_in_background() is None


def test_a_saver_killed_at_any_point_leaves_the_old_file_or_the_new_one(engine, tmp_path):
    path = tmp_path / "ai.bin"
    rng = random.Random(7)
    first = engine.save_in_background()
    assert first is not None
    took = first.wait(60).report.seconds  # type: ignore[union-attr]
    outcomes = set()
    for round in range(12):
        engine.best_moves(replay_record(GAME[: 2 * round + 2]).position, depth=6)  # something new to save
        old = path.read_bytes()
        handle = engine.save_in_background()
        assert handle is not None
        time.sleep(rng.uniform(0, 1.5 * took))
        if not handle.done():  # not yet reaped, so the pid is still the saver's
            with contextlib.suppress(ProcessLookupError):
                os.kill(handle.pid, signal.SIGKILL)
        outcome = handle.wait(60)
        outcomes.add(outcome.error is None)
        after_kill = path.read_bytes()
        if engine.save():  # the killed save's table, written whole this time
            assert outcome.error == "the saver was killed by SIGKILL"
            assert after_kill in (old, path.read_bytes())
        else:  # the saver finished before the kill reached it
            assert outcome.error is None and inspect(path).kind == "ai-data"
    assert False in outcomes, "no kill landed during a save"
    assert any("failed (the saver was killed by SIGKILL); the file is kept as it was" in n for n in engine.notes)


@pytest.mark.parametrize("background", [False, True], ids=["in-place", "background"])
def test_a_table_past_twice_the_budget_shrinks_to_the_trimmed_file(tmp_path, background):
    path = tmp_path / "small.bin"
    budget = 150_000
    with WorkerEngine(path, depth=3, budget=budget) as worker:
        worker.best_moves(MIDDLE, depth=8)
        grown = worker.table_size()
        assert grown * 25 > 2 * budget  # past twice the budget, whatever the entries' sizes
        worker.best_moves(start_position(), depth=1)  # changed again, so the save writes
        old_pid = worker.pid
        if background:
            handle = worker.save_in_background()
            assert handle is not None and handle.wait(60).error is None
        else:
            assert worker.save()
        kept = inspect(path).records
        assert path.stat().st_size <= budget and kept < grown
        # A replacement worker loaded the trimmed file and took over.
        assert worker.wait_replacement(60) and worker.pid != old_pid
        worker.best_moves(start_position(), depth=2)
        assert kept <= worker.table_size() < grown
