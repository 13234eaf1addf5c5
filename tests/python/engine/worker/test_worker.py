"""The worker engine: searches in a child process, with progress, cancel,
time budgets, ping, restarts after a crash and an asyncio face."""

import asyncio
import gc
import os
import shutil
import signal
import threading

import pytest
from flipcore import Engine, replay_record, start_position
from flipcore.engine.ai_data_session import ReadOnlyAiData
from flipcore.aidata import AiDataLocked, AiDataTargetError
from flipcore.engine.search import deepest_useful
from flipcore.engine.worker import (
    Progress,
    SearchCancelled,
    SearchResult,
    WorkerEngine,
    WorkerError,
)

import aidata

# A middle-game position whose depth-14 search takes many seconds on a fresh table.
DEEP = replay_record("f5d6c3d3c4f4c5b3c2").position
# Deep enough to be stopped mid-search, quick enough to finish in a test.
MEDIUM_DEPTH = 9


@pytest.fixture
def worker():
    with WorkerEngine(None, depth=3) as engine:
        yield engine


def same_answer(a: SearchResult, b: SearchResult) -> None:
    assert (a.moves, a.value, a.depth, a.best, a.ties, a.pv) == (b.moves, b.value, b.depth, b.best, b.ties, b.pv)


# ------------------------------------------------------------------ searching


def test_progress_arrives_for_every_depth_and_ends_with_the_answer(worker):
    search = worker.start(DEEP, depth=6)
    seen = list(search.progress())
    result = search.result(timeout=60)
    assert [p.depth for p in seen] == [1, 2, 3, 4, 5, 6]
    assert all(isinstance(p, Progress) for p in seen)
    assert [p.seconds for p in seen] == sorted(p.seconds for p in seen)
    last = seen[-1]
    assert (last.depth, last.value, last.best, list(last.pv)) == (result.depth, result.value, result.best, result.pv)
    assert search.done()
    assert list(search.progress()) == seen  # a second iteration replays everything


def test_callbacks_see_each_depth_once_in_order(worker):
    search = worker.start(DEEP, depth=5)
    got: list[int] = []
    search.on_progress(lambda p: got.append(p.depth))
    search.result(timeout=60)
    late: list[int] = []
    search.on_progress(lambda p: late.append(p.depth))  # joins after the end: replayed
    assert got == late == [1, 2, 3, 4, 5]


def test_worker_answers_like_the_in_process_engine(tmp_path, worker):
    positions = [start_position(), DEEP, replay_record("f5f6e6f4e3").position]
    with Engine(tmp_path / "ai-data.bin", autosave=False) as engine:
        for position in positions:
            same_answer(worker.best_moves(position, depth=5), engine.best_moves(position, depth=5))
            assert worker.move_values(position, 3) == engine.move_values(position, 3)


def test_a_time_budget_answers_with_the_deepest_completed_depth(worker):
    search = worker.start(DEEP, seconds=0.3)
    depths = [p.depth for p in search.progress()]
    result = search.result(timeout=30)
    assert depths == list(range(1, len(depths) + 1))
    assert result.depth == depths[-1] < deepest_useful(DEEP)  # stopped, not finished
    assert result.best in result.ties and result.pv[0] == result.best


def test_depth_zero_is_the_static_evaluation(tmp_path, worker):
    with Engine(tmp_path / "ai-data.bin", autosave=False) as engine:
        same_answer(worker.best_moves(DEEP, depth=0), engine.best_moves(DEEP, depth=0))
    assert worker.best_moves(DEEP, depth=0).best is None


def test_a_tiny_budget_still_answers_depth_one(worker):
    result = worker.best_moves(DEEP, seconds=1e-9)
    assert result.depth == 1
    assert result.best is not None


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"depth": -1}, ValueError),
        ({"depth": 65}, ValueError),
        ({"depth": 2.0}, ValueError),
        ({"seconds": 0}, ValueError),
        ({"seconds": float("inf")}, ValueError),
        ({"seconds": float("nan")}, ValueError),
        ({"depth": 3, "seconds": 1.0}, ValueError),
    ],
)
def test_bad_budgets_are_refused_before_anything_starts(worker, kwargs, error):
    with pytest.raises(error):
        worker.start(DEEP, **kwargs)


def test_a_search_needs_a_position(worker):
    with pytest.raises(TypeError):
        worker.start(start_position().board())


# --------------------------------------------------------------- cancelling


def test_cancel_keeps_the_deepest_completed_depth(worker):
    search = worker.start(DEEP, depth=14)
    first = next(iter(search.progress()))
    search.cancel()
    result = search.result(timeout=30)
    assert 1 <= first.depth <= result.depth < 14


def test_a_new_search_cancels_the_running_one(worker):
    long = worker.start(DEEP, depth=14)
    next(iter(long.progress()))
    short = worker.start(start_position(), depth=3)
    assert short.result(timeout=30).depth == 3
    assert long.done()
    assert long.result().depth < 14


def test_cancel_before_the_worker_starts_it(worker):
    search = worker.start(DEEP, depth=14)
    search.cancel()
    try:
        result = search.result(timeout=30)
    except SearchCancelled:
        return
    assert result.depth < 14


def test_a_cancel_storm_leaves_a_consistent_table(tmp_path):
    path = tmp_path / "ai-data.bin"
    positions = [DEEP, start_position(), replay_record("f5f6e6f4e3").position]
    with WorkerEngine(path, depth=4) as engine:
        for i in range(300):
            search = engine.start(positions[i % 3], depth=12)
            if i % 7 == 0:
                next(iter(search.progress()))  # now and then mid-search
            search.cancel()
        assert engine.ping(timeout=10) >= 0
        engine.best_moves(DEEP, depth=6)
        assert engine.save()
        size = engine.table_size()
        probe = replay_record("f5d6c3d3c4f4c5b3c2e3").position
        before_reload = engine.best_moves(probe, depth=7)
        engine.autosave = False  # the file keeps the table as it was saved
    assert len(aidata.read(path).records) == size
    # A fresh process with that file holds the same table: same answers.
    with WorkerEngine(path, depth=4, autosave=False) as fresh:
        assert fresh.table_size() == size
        same_answer(fresh.best_moves(probe, depth=7), before_reload)


# ---------------------------------------------------------- a worker dying


def test_a_killed_worker_is_an_error_and_restarts_without_touching_the_file(tmp_path):
    path = tmp_path / "ai-data.bin"
    with WorkerEngine(path, depth=3) as engine:
        engine.best_moves(start_position())
        assert engine.save()
        saved = path.read_bytes()
        stamp = os.stat(path).st_mtime_ns
        search = engine.start(DEEP, depth=14)
        next(iter(search.progress()))
        old_pid = engine.pid
        os.kill(old_pid, signal.SIGKILL)
        with pytest.raises(WorkerError, match="killed by SIGKILL"):
            search.result(timeout=30)
        with pytest.raises(WorkerError):
            engine.ping(timeout=5)
        assert path.read_bytes() == saved and os.stat(path).st_mtime_ns == stamp
        again = engine.best_moves(start_position(), depth=3)  # the next call restarts it
        assert engine.pid != old_pid
        assert again.best is not None
        assert engine.table_size() == len(aidata.read(path).records)
        assert path.read_bytes() == saved


# ------------------------------------------------------------ responsiveness


def test_pings_are_answered_while_a_deep_search_runs(worker):
    search = worker.start(DEEP, depth=14)
    # From depth 11 on the worker spends seconds inside single module calls,
    # where only the module's polling can run the ping's handler.
    next(p for p in search.progress() if p.depth >= 11)
    trips: list[float] = []
    failures: list[BaseException] = []

    def pinger() -> None:
        try:
            for _ in range(20):
                trips.append(worker.ping(timeout=60))
        except Exception as e:  # reported below, in the test's thread
            failures.append(e)

    thread = threading.Thread(target=pinger)
    thread.start()
    thread.join()  # each ping gives up after its timeout
    still_running = not search.done()
    search.cancel()
    search.result(timeout=30)
    assert not failures
    assert len(trips) == 20 and all(t >= 0 for t in trips)
    assert still_running, "the pings should have been answered during the search"


def test_several_workers_search_side_by_side(tmp_path):
    with WorkerEngine(tmp_path / "a.bin") as a, WorkerEngine(tmp_path / "b.bin") as b:
        assert a.pid != b.pid
        first, second = a.start(DEEP, depth=6), b.start(DEEP, depth=6)
        same_answer(first.result(timeout=60), second.result(timeout=60))
    assert (tmp_path / "a.bin").exists() and (tmp_path / "b.bin").exists()


# ------------------------------------------------------------------ the file


def test_no_file_writes_nothing(tmp_path):
    with WorkerEngine(None) as engine:
        engine.best_moves(start_position(), depth=4)
        assert engine.table_size() > 0
        with pytest.raises(ReadOnlyAiData):
            engine.save()
    assert list(tmp_path.iterdir()) == []


def test_close_saves_only_with_autosave(tmp_path):
    kept, dropped = tmp_path / "kept.bin", tmp_path / "dropped.bin"
    with WorkerEngine(kept) as engine:
        engine.best_moves(start_position(), depth=3)
    with WorkerEngine(dropped, autosave=False) as engine:
        engine.best_moves(start_position(), depth=3)
    assert len(aidata.read(kept).records) > 0
    assert not dropped.exists()


def test_the_file_is_checked_and_locked_as_by_the_in_process_engine(tmp_path):
    not_ai_data = tmp_path / "notes.txt"
    not_ai_data.write_text("my notes\n")
    with pytest.raises(AiDataTargetError, match="notes.txt"):
        WorkerEngine(not_ai_data)
    assert not_ai_data.read_text() == "my notes\n"
    shared = tmp_path / "shared.bin"
    with Engine(shared, depth=2):
        with pytest.raises(AiDataLocked) as locked:
            WorkerEngine(shared)
        assert locked.value.holder_pid == os.getpid()
    with WorkerEngine(shared, autosave=False) as reader:
        reader.best_moves(start_position(), depth=2)
        with pytest.raises(ReadOnlyAiData):
            reader.save()


def worker_threads() -> set[threading.Thread]:
    return {t for t in threading.enumerate() if t.name.startswith("flipcore-worker-")}


def test_a_worker_that_fails_to_start_leaves_no_thread_behind(tmp_path):
    # A command that reports the error and exits must not end with the
    # worker's reader thread still running: what it holds would never be freed.
    not_ai_data = tmp_path / "notes.txt"
    not_ai_data.write_text("my notes\n")
    before = worker_threads()
    with pytest.raises(AiDataTargetError):
        WorkerEngine(not_ai_data)
    assert worker_threads() <= before


def test_an_engine_dropped_mid_search_stops_and_saves(tmp_path):
    path = tmp_path / "ai-data.bin"
    engine = WorkerEngine(path)
    search = engine.start(DEEP, depth=14)
    next(iter(search.progress()))
    pid = engine.pid
    del engine, search
    gc.collect()  # the engine's finalizer closes it: cancel, save, exit
    assert len(aidata.read(path).records) > 0
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_a_save_that_fails_at_close_is_raised(tmp_path):
    folder = tmp_path / "data"
    engine = WorkerEngine(folder / "ai-data.bin", depth=2)
    engine.best_moves(start_position())
    shutil.rmtree(folder)
    folder.write_bytes(b"in the way")  # the file's folder cannot be made again
    with pytest.raises(OSError, match="could not save"):
        engine.close()
    engine.close()  # closed all the same
    assert folder.read_bytes() == b"in the way"


def test_a_closed_engine_refuses_work(tmp_path):
    engine = WorkerEngine(None)
    engine.close()
    engine.close()
    with pytest.raises(RuntimeError, match="closed"):
        engine.start(start_position())


# ------------------------------------------------------------------- asyncio


def test_asyncio_awaits_results_and_iterates_progress(worker):
    async def main() -> tuple[list[int], SearchResult, list]:
        search = worker.start(DEEP, depth=5)
        depths = [p.depth async for p in search.aprogress()]
        result = await search
        values = await worker.start_values(DEEP, 3)
        return depths, result, values

    depths, result, values = asyncio.run(main())
    assert depths == [1, 2, 3, 4, 5]
    assert result.depth == 5
    assert values == worker.move_values(DEEP, 3)
