"""The worker engine when its child misbehaves: stopped (SIGSTOP) under a time
budget or at close, out of memory, or orphaned by a parent killed outright.
The caller must get its answer or an error, never wait without end, and the
AI data file must stay as last saved or be saved whole."""

from __future__ import annotations

import os
import resource
import signal
import subprocess
import sys
import textwrap
import threading
from collections.abc import Callable

import pytest
from flipcore import replay_record, start_position
from flipcore.engine.worker import WorkerEngine, WorkerError

import aidata

DEEP = replay_record("f5d6c3d3c4f4c5b3c2").position
START = start_position()
# Far beyond any figure here: only a call that hangs comes near it.
HANG_SECONDS = 120


def outcome_in_a_thread(call: Callable[[], object]) -> object:
    """What `call` returned or raised; fails the test if it hangs."""
    box: list[object] = []

    def run() -> None:
        try:
            box.append(call())
        except Exception as e:  # noqa: BLE001 - the outcome is what the test looks at
            box.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(HANG_SECONDS)
    assert not thread.is_alive(), "the call never returned"
    return box[0]


def gone(pid: int) -> bool:
    """Whether `pid` has ended (an orphan's zombie that nobody reaps counts)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.fixture
def stop():
    """Stops a process; whatever the test finds, none is left stopped."""
    stopped: list[int] = []

    def stop(pid: int) -> int:
        os.kill(pid, signal.SIGSTOP)
        stopped.append(pid)
        return pid

    yield stop
    for pid in stopped:
        if not gone(pid):
            os.kill(pid, signal.SIGKILL)


def test_a_stopped_worker_under_a_budget_is_killed_and_replaced(tmp_path, stop):
    with WorkerEngine(tmp_path / "ai.bin", depth=3) as engine:
        stopped = stop(engine.pid)
        failed = outcome_in_a_thread(lambda: engine.best_moves(DEEP, seconds=0.3))
        assert isinstance(failed, WorkerError) and "budget of 0.3 s" in str(failed)
        assert gone(stopped)
        assert engine.best_moves(DEEP, seconds=0.3).depth >= 1
        assert engine.pid != stopped


def test_a_stopped_worker_is_continued_to_save_at_close(tmp_path, stop):
    path = tmp_path / "ai.bin"
    engine = WorkerEngine(path, depth=3)
    engine.best_moves(DEEP, depth=5)
    stop(engine.pid)
    assert outcome_in_a_thread(engine.close) is None
    assert len(aidata.read(path).records) > 0


# A real out-of-memory, which the sanitizers' allocator reports as an error of its own.
@pytest.mark.memory
def test_out_of_memory_restarts_the_worker_from_the_last_saved_file(tmp_path):
    path = tmp_path / "ai.bin"
    with WorkerEngine(path, depth=3) as engine:
        engine.best_moves(DEEP, depth=5)
        engine.save()
        saved = path.read_bytes()
        engine.best_moves(DEEP, depth=6)
        starved = engine.pid
        with open(f"/proc/{starved}/status") as status:
            in_use = int(status.read().split("VmSize:")[1].split()[0]) * 1024
        resource.prlimit(starved, resource.RLIMIT_AS, (in_use, in_use))  # the save's buffer cannot be had
        with pytest.raises(MemoryError):
            engine.save()
        assert path.read_bytes() == saved
        assert engine.best_moves(START, depth=3).depth == 3  # a new worker, on the saved file
        assert engine.pid != starved
        assert engine.save() is True


ORPHANED = textwrap.dedent(
    """
    import sys, time
    from flipcore import replay_record
    from flipcore.engine.worker import WorkerEngine
    engine = WorkerEngine(sys.argv[1], depth=3)
    search = engine.start(replay_record("f5d6c3d3c4f4c5b3c2").position, depth=20)
    next(iter(search.progress()))
    print(engine.pid, flush=True)
    time.sleep(600)
    """
)


def test_a_worker_whose_parent_is_killed_saves_without_a_traceback(tmp_path):
    path = tmp_path / "ai.bin"
    parent = subprocess.Popen(
        [sys.executable, "-c", ORPHANED, str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    worker = int(parent.stdout.readline())  # it is searching now
    parent.kill()
    parent.wait()
    parent.stdout.close()
    # The worker shares the parent's stderr: it ends when the worker exits.
    errors = parent.stderr.read()
    parent.stderr.close()
    assert gone(worker)
    assert "Traceback" not in errors and "Error" not in errors, errors
    assert len(aidata.read(path).records) > 0
