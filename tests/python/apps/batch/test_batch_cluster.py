"""Batch runs on real Dask clusters: a LocalCluster with two worker processes,
and a scheduler and workers started with the `dask` command line."""

from __future__ import annotations

import json
import subprocess

import pytest
from batchgames import (
    DyingGame,
    fresh_ai_data,
    merge_rule,
    projected,
    random_game,
    reference_analysis,
)
from flipcore import format_record
from flipcore.apps.batch.output import read_rows
from flipcore.apps.cli import main

import aidata

distributed = pytest.importorskip("distributed")

pytestmark = pytest.mark.cluster

DEPTH = 3


@pytest.fixture(scope="module")
def local_cluster(tmp_path_factory):
    scratch = tmp_path_factory.mktemp("local-cluster")
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        local_directory=str(scratch),
    ) as cluster:
        yield cluster.scheduler_address


@pytest.fixture(scope="module")
def command_line_cluster(tmp_path_factory):
    from flipcore.apps.batch.dask_processes import local_dask_processes

    with local_dask_processes(2, tmp_path_factory.mktemp("dask-cli")) as address:
        assert address.startswith("tcp://127.0.0.1:")
        yield address


@pytest.fixture(params=["local_cluster", "command_line_cluster"])
def scheduler(request):
    return request.getfixturevalue(request.param)


@pytest.fixture
def target(tmp_path):
    path = tmp_path / "ai-data.bin"
    fresh_ai_data(path)
    return path


def test_analysis_on_a_cluster_equals_one_process(tmp_path, scheduler, target, capsys):
    games = [random_game(20 + seed, max_moves=12 + 3 * seed) for seed in range(4)]
    records = tmp_path / "games.txt"
    records.write_text("".join(format_record(g) + "\n" for g in games) + "e6e6\n")
    out = tmp_path / "out.jsonl"
    command = ["batch", "analyse", str(records), "--depth", str(DEPTH), "--out", str(out), "--ai-data", str(target)]
    assert main([*command, "--scheduler", scheduler, "--keep-parts"]) == 0
    # The LocalCluster has a dashboard; the command-line cluster is started without one.
    err = capsys.readouterr().err
    assert ("dashboard: http://127.0.0.1:" in err) != ("the cluster has no dashboard" in err)
    on_cluster = read_rows(out)
    assert projected(on_cluster) == reference_analysis(games, DEPTH, target)

    pooled = tmp_path / "pooled.jsonl"
    twin = tmp_path / "twin.bin"
    twin.write_bytes(target.read_bytes())
    assert (
        main(
            [
                "batch",
                "analyse",
                str(records),
                "--depth",
                str(DEPTH),
                "--out",
                str(pooled),
                "--ai-data",
                str(twin),
                "--workers",
                "3",
            ]
        )
        == 0
    )
    assert read_rows(pooled) == on_cluster


def test_book_on_a_cluster_merges_the_workers_parts_by_the_rule(tmp_path, scheduler, target):
    base = tmp_path / "base.bin"
    base.write_bytes(target.read_bytes())
    assert (
        main(
            [
                "batch",
                "book",
                "--plies",
                "3",
                "--depth",
                str(DEPTH),
                "--scheduler",
                scheduler,
                "--keep-parts",
                "--min-depth",
                "1",  # every entry, so that the file is the merge rule's
                "--ai-data",
                str(target),
            ]
        )
        == 0
    )
    run_dir = target.with_name(target.name + ".batch")
    chunks = json.loads((run_dir / "manifest.json").read_text())["chunks"]
    parts = [run_dir / "parts" / f"{i:05d}.bin" for i in range(len(chunks))]
    assert len(parts) > 1
    merged = aidata.read(target)
    assert merged.table() == merge_rule([base, *parts])
    keys = aidata.read(base)
    for part in parts:
        got = aidata.read(part)
        assert (got.z1, got.z2, got.k1, got.k2) == (keys.z1, keys.z2, keys.k1, keys.k2)
        assert got.records, "every part holds the entries its worker searched"


def test_a_task_whose_worker_dies_is_retried_once_then_reported(tmp_path, target):
    from flipcore.apps.batch.executors import DaskExecutor, Events
    from flipcore.formats.collection import GameRecord
    from flipcore.apps.batch.jobs import Budget, Job

    keys = target.read_bytes()
    moves = random_game(3, max_moves=6)
    jobs = [
        Job(0, Budget(depth=2), keys, games=(GameRecord("ok", 1, moves),), save_table=False),
        Job(1, Budget(depth=2), keys, games=(DyingGame("bomb", 1, moves),), save_table=False),
    ]
    done: dict = {}
    failed: dict = {}
    events = Events(lambda n: None, lambda o: done.setdefault(o.index, o), lambda i, why: failed.setdefault(i, why))
    with (
        dask_config({"distributed.scheduler.allowed-failures": 1}),
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
            local_directory=str(tmp_path),
        ) as cluster,
    ):
        DaskExecutor(cluster.scheduler_address).run(jobs, lambda i: str(tmp_path / f"{i}.bin"), events)
    assert list(done) == [0] and len(done[0].rows) == len(moves)
    assert list(failed) == [1] and "KilledWorker" in failed[1]


def test_the_bar_moves_within_a_chunk_on_a_cluster(tmp_path, local_cluster, target):
    from flipcore.apps.batch.executors import DaskExecutor, Events
    from flipcore.formats.collection import GameRecord
    from flipcore.apps.batch.jobs import Budget, Job

    # About a second and a half of searches: several reports of REPORT_SECONDS each.
    games = tuple(GameRecord("g", i, random_game(700 + i, max_moves=40)) for i in range(24))
    job = Job(0, Budget(depth=7), target.read_bytes(), games=games, save_table=False)
    steps: list[int] = []
    done: list = []
    DaskExecutor(local_cluster).run([job], lambda i: "", Events(steps.append, done.append, lambda i, why: None))
    assert len(done) == 1 and sum(steps) == job.size
    assert len(steps) > 1 and all(s > 0 for s in steps), "the count moved only when the chunk ended"


def test_a_task_run_again_takes_its_count_back_and_says_so(tmp_path, target):
    from flipcore.apps.batch.executors import DaskExecutor, Events
    from flipcore.formats.collection import GameRecord
    from flipcore.apps.batch.jobs import Budget, Job

    # The first game reports its searches (the first one at once); then the worker dies, once.
    first = GameRecord("g", 1, random_game(800, max_moves=40))
    dying = DyingGame("g", 2, random_game(801, max_moves=10), marker=str(tmp_path / "died-once"))
    job = Job(0, Budget(depth=7), target.read_bytes(), games=(first, dying), save_table=False)
    counted, peak, retried, done = [0], [0], [], []

    def progress(n):
        counted[0] += n
        peak[0] = max(peak[0], counted[0])

    events = Events(progress, done.append, lambda i, why: None, lambda i, why: retried.append(i))
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        local_directory=str(tmp_path),
    ) as cluster:
        DaskExecutor(cluster.scheduler_address).run([job], lambda i: "", events)
    assert len(done) == 1 and retried == [0]
    assert counted[0] == job.size and peak[0] <= job.size


def dask_config(settings):
    import dask

    return dask.config.set(settings)


def test_a_scheduler_that_cannot_be_reached_is_named():
    from flipcore.apps.batch.executors import ClusterUnavailable, DaskExecutor

    with pytest.raises(ClusterUnavailable, match="tcp://127.0.0.1:9"):
        _ = DaskExecutor("tcp://127.0.0.1:9", timeout=1).workers


def test_a_run_interrupted_on_a_cluster_resumes_to_the_same_rows(tmp_path, command_line_cluster, target):
    import signal
    import sys

    from test_batch import _wait_for_chunks

    games = [random_game(200 + seed, max_moves=40) for seed in range(10)]
    records = tmp_path / "games.txt"
    records.write_text("".join(format_record(g) + "\n" for g in games))
    out = tmp_path / "out.jsonl"
    command = [
        sys.executable,
        "-m",
        "flipcore",
        "batch",
        "analyse",
        str(records),
        "--depth",
        "5",
        "--out",
        str(out),
        "--ai-data",
        str(target),
        "--no-save",
    ]
    process = subprocess.Popen([*command, "--scheduler", command_line_cluster], stderr=subprocess.PIPE, text=True)
    try:
        _wait_for_chunks(tmp_path / "out.batch" / "manifest.json", process, 1)
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 130, err
    assert not out.exists()
    resumed = subprocess.run(
        [*command, "--scheduler", command_line_cluster], capture_output=True, text=True, timeout=300, check=False
    )
    assert resumed.returncode == 0, resumed.stderr
    assert "resuming: " in resumed.stderr
    assert projected(read_rows(out)) == reference_analysis(games, 5, target)
