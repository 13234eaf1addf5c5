"""What a data person relies on in batch analysis: nothing missing unseen,
honest counts and exit codes, one-line refusals before any search, and the
same results after a failure is mended. Full disks are small tmpfs mounts in
a private mount namespace; the runs are real processes."""

from __future__ import annotations

import argparse
import io
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest
from batchgames import DyingGame, assert_losses_agree_with_best, data_dir, fresh_ai_data, random_game
from flipcore import format_record
from flipcore.apps.batch.executors import LocalExecutor
from flipcore.apps.batch.jobs import Budget
from flipcore.apps.batch.output import SCHEMA, read_rows
from flipcore.apps.batch.run import Coordinator, Work
from flipcore.apps.batch.rundir import RunDir
from flipcore.apps.commands.batch import _write_analysis
from flipcore.apps.cli import main
from flipcore.formats.collection import Collection, GameRecord
from flipcore.formats.wthor import WthorGame, encode, wthor_game


DEPTH = 2


def _flipcore(*argv, **kwargs):
    return [sys.executable, "-m", "flipcore", *map(str, argv)]


def _analyse(inputs, out, target, *extra):
    return ["batch", "analyse", *map(str, inputs), "--depth", str(DEPTH), "--out", str(out), "--ai-data", str(target), *extra]


@pytest.fixture
def games_file(tmp_path):
    games = [random_game(300 + seed, max_moves=30) for seed in range(6)]
    path = tmp_path / "inputs" / "games.txt"
    path.parent.mkdir()
    path.write_text("".join(format_record(g) + "\n" for g in games))
    return path


@pytest.fixture
def target(tmp_path):
    path = tmp_path / "data" / "ai-data.bin"
    path.parent.mkdir()
    fresh_ai_data(path)
    return path


def _files(folder: Path) -> set[str]:
    return {str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file()}


# ---------------------------------------------------------------- full disks


def _on_small_disk(tmp_path: Path, size: str, steps: list[str]) -> list[tuple[int, str]]:
    """Runs shell `steps` in a private mount namespace where tmp_path/disk is
    a tmpfs of `size`; after each step the disk's contents are copied to
    tmp_path/after-N (the mount ends with the namespace). The steps' exit
    statuses and stderr."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a private tmpfs needs root and unshare")
    disk = tmp_path / "disk"
    disk.mkdir(exist_ok=True)
    lines = ["set -u", f"mount -t tmpfs -o size={size} tmpfs {disk} || exit 99"]
    for n, step in enumerate(steps):
        lines += [
            f"( {step} ) 2> {tmp_path}/err-{n}; echo $? > {tmp_path}/rc-{n}",
            f"mkdir {tmp_path}/after-{n} && cp -a {disk}/. {tmp_path}/after-{n}/",
        ]
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", "\n".join(lines)],
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    if done.returncode == 99:
        pytest.skip(f"no tmpfs could be mounted: {done.stderr.strip()}")
    return [(int((tmp_path / f"rc-{n}").read_text()), (tmp_path / f"err-{n}").read_text()) for n in range(len(steps))]


def _shell(argv: list[str]) -> str:
    return " ".join(f"'{a}'" for a in _flipcore(*argv))


def test_a_full_disk_under_the_output_loses_nothing_unseen_and_a_resume_finishes(tmp_path, games_file, target):
    reference = tmp_path / "reference.jsonl"
    assert main(_analyse([games_file], reference, target, "--workers", "2")) == 0
    out = tmp_path / "disk" / "a.jsonl"
    command = _shell([*_analyse([games_file], out, target, "--workers", "2")])
    grow = f"mount -o remount,size=4m {tmp_path / 'disk'}"
    (full, err), (resumed, resumed_err) = _on_small_disk(tmp_path, "40k", [command, f"{grow} && {command}"])

    assert full == 1, err
    assert "No space left on device" in err and "Traceback" not in err
    assert "missing: game" in err
    # A full disk stops the run from starting chunks; only those running when it filled are given up.
    assert "the disk is full: no more chunks are started" in err
    assert 1 <= err.count("given up") <= 2 and "failed twice" not in err
    after = _files(tmp_path / "after-0")
    # No rows file stands for the result, half written or empty, and no temporary is left.
    assert "a.jsonl" not in after and not [f for f in after if f.endswith(".tmp")]
    assert "a.batch/manifest.json" in after

    assert resumed == 0, resumed_err
    assert read_rows(tmp_path / "after-1" / "a.jsonl") == read_rows(reference)
    assert not any(f.startswith("a.batch/") for f in _files(tmp_path / "after-1"))


# Several runs with pool workers: seconds, and too heavy for the sanitized run.
@pytest.mark.slow
def test_a_full_disk_under_the_ai_data_keeps_the_rows_and_no_save_finishes(tmp_path, games_file):
    """The resume also asks for another format: the finished chunks serve it."""
    out = tmp_path / "rows.jsonl"
    fresh = tmp_path / "fresh.bin"
    fresh_ai_data(fresh)
    ai_data = tmp_path / "disk" / "ai-data.bin"
    setup = f"cp {fresh} {ai_data}"
    save = _shell(_analyse([games_file], out, ai_data, "--workers", "2", "--save"))
    parquet = tmp_path / "rows.parquet"
    no_save = _shell(_analyse([games_file], parquet, ai_data, "--workers", "2", "--no-save"))
    (failed, err), _, (finished, finished_err) = _on_small_disk(
        tmp_path, "8k", [f"{setup} && {save}", f"cp {out} {tmp_path}/first.jsonl", no_save]
    )
    assert failed == 1, err
    assert "the AI data file could not be written" in err and "--no-save" in err and "Traceback" not in err
    # The rows were written before the merge failed, and the AI data file is as it was.
    first = read_rows(tmp_path / "first.jsonl")
    assert len(first) == 6 * 30
    assert (tmp_path / "after-0" / "ai-data.bin").read_bytes() == fresh.read_bytes()

    assert finished == 0, finished_err
    assert "resuming: 6 of 6 chunks already done, 0 to go" in finished_err
    assert read_rows(parquet) == first
    assert (tmp_path / "after-2" / "ai-data.bin").read_bytes() == fresh.read_bytes()
    assert not (tmp_path / "rows.batch").exists()
    summary = json.loads((tmp_path / "rows.summary.json").read_text())
    assert summary["complete"] and summary["rows"] == len(first)


# ---------------------------------------------------------------- one run per output, damaged manifests


def test_a_second_run_on_the_same_output_is_refused_at_once_naming_the_first(tmp_path, target):
    games = [random_game(400 + seed, max_moves=40) for seed in range(8)]
    records = tmp_path / "long.txt"
    records.write_text("".join(format_record(g) + "\n" for g in games))
    out = tmp_path / "out.jsonl"
    argv = ["batch", "analyse", records, "--depth", "6", "--out", out, "--ai-data", target, "--workers", "1"]
    first = subprocess.Popen(_flipcore(*argv), stderr=subprocess.PIPE, text=True)
    try:
        manifest = tmp_path / "out.batch" / "manifest.json"
        deadline = time.monotonic() + 60
        while not manifest.exists():
            assert first.poll() is None and time.monotonic() < deadline, "the first run did not start"
            time.sleep(0.02)
        second = subprocess.run(_flipcore(*argv), capture_output=True, text=True, timeout=60, check=False)
        assert first.poll() is None, "the first run ended before the second was tried"
    finally:
        first.kill()
        first.communicate()
    assert second.returncode == 2
    (line,) = second.stderr.strip().splitlines()
    assert f"another batch run (process {first.pid}) is working on this output" in line
    assert not out.exists()


@pytest.mark.parametrize("damage", [b"", b"{not json", b'{"done": []}', b"\xff\xfe"])
def test_a_damaged_manifest_is_one_line_and_restart_mends_it(tmp_path, games_file, target, damage, capsys):
    out = tmp_path / "out.csv"
    run_dir = tmp_path / "out.batch"
    run_dir.mkdir()
    (run_dir / "manifest.json").write_bytes(damage)
    assert main(_analyse([games_file], out, target, "--workers", "1")) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "the manifest is damaged" in err and "--restart" in err
    assert not out.exists()
    assert main(_analyse([games_file], out, target, "--workers", "1", "--restart")) == 0
    assert len(read_rows(out)) == 6 * 30 and not run_dir.exists()


# ---------------------------------------------------------------- failed chunks


def test_failed_chunks_leave_the_other_rows_and_a_list_of_the_missing_games(tmp_path, target, capsys):
    moves = [random_game(500 + i, max_moves=10) for i in range(4)]
    games = [GameRecord("g", i + 1, m) for i, m in enumerate(moves)]
    games[2] = DyingGame("g", 3, moves[2])  # its worker dies every time
    out = tmp_path / "out.jsonl"
    run_dir = RunDir.beside_rows(out)
    options = argparse.Namespace(blunder=50.0, blunder_discs=4.0)
    written = []

    def write(result):
        written.append(_write_analysis(out, result, Collection(games), options, run_dir))

    work = Work("analyse", Budget(depth=DEPTH), games=games, save_table=False)
    result = Coordinator(work, run_dir, target, LocalExecutor(2), stream=io.StringIO()).run(write)
    assert written == [True] and list(result.failed) and result.missing_items() == [2]
    assert sorted({r["game"] for r in read_rows(out)}) == [1, 2, 4]
    summary = json.loads((tmp_path / "out.summary.json").read_text())
    assert not summary["complete"]
    assert [(m["game"], m["source"], m["number"]) for m in summary["missing"]] == [(3, "g", 3)]
    assert "exit status 3" in summary["missing"][0]["reason"]
    assert "missing: game 3 (g #3)" in capsys.readouterr().err


def test_a_retried_chunk_takes_its_searches_back_from_the_count(tmp_path, target):
    from flipcore.apps.batch.executors import Events
    from flipcore.apps.batch.jobs import Job

    keys = target.read_bytes()
    moves = random_game(2, max_moves=12)
    marker = str(tmp_path / "died-once")

    jobs = [
        Job(0, Budget(depth=2), keys, games=(GameRecord("ok", 1, moves),), save_table=False),
        Job(
            1,
            Budget(depth=2),
            keys,
            # Its worker dies once, after the first game has reported its searches.
            games=(GameRecord("ok", 2, moves), DyingGame("bomb", 1, moves, marker=marker)),
            save_table=False,
        ),
    ]
    counted, peak, retried = [0], [0], []

    def progress(n):
        counted[0] += n
        peak[0] = max(peak[0], counted[0])

    LocalExecutor(2).run(
        jobs,
        lambda i: str(tmp_path / f"{i}.bin"),
        Events(progress, lambda o: None, lambda i, why: None, lambda i, why: retried.append((i, why))),
    )
    total = sum(j.size for j in jobs)
    assert counted[0] == total and peak[0] <= total
    assert [(i, "exit status 3" in why) for i, why in retried] == [(1, True)]


# ---------------------------------------------------------------- inputs


def test_a_lying_header_and_a_corrupted_score_are_reported_and_the_games_analysed(tmp_path, target, capsys):
    moves = [random_game(600 + i) for i in range(3)]
    good = [wthor_game(m) for m in moves]
    games = [good[0], WthorGame(0, 0, 0, (good[1].black_score + 7) % 65, 0, moves[1]), good[2]]
    data = bytearray(encode(games, year=2019))
    data[4:8] = (268).to_bytes(4, "little")  # the header claims 268 games
    path = tmp_path / "WTH_2019.wtb"
    path.write_bytes(bytes(data))
    out = tmp_path / "out.jsonl"
    assert main(_analyse([path], out, target, "--workers", "2")) == 0
    err = capsys.readouterr().err
    assert "3 games read, 0 skipped as malformed, 2 notes" in err
    notes = json.loads((tmp_path / "out.summary.json").read_text())["inputs"]["notes"]
    assert len(notes) == 2 and "declares 268 games" in notes[0] and f"{path}: game 2: the stored score" in notes[1]
    rows = read_rows(out)
    assert sorted({r["game"] for r in rows}) == [1, 2, 3]
    assert {r["game"]: r["result"] for r in rows} == {i + 1: 2 * g.black_score - 64 for i, g in enumerate(good)}
    assert {r["year"] for r in rows} == {2019} and all(r["finished"] for r in rows)


def test_real_tournament_games_are_judged_consistently(tmp_path, target):
    data = data_dir()
    if data is None:
        pytest.skip("the shared WTHOR data is not there (set FLIPCORE_TEST_DATA)")
    source = data / "wthor" / "WTH_2020.wtb"
    # The first 24 games of the year, with the names files beside them.
    folder = tmp_path / "wthor"
    folder.mkdir()
    raw = source.read_bytes()
    subset = bytearray(raw[: 16 + 24 * 68])
    subset[4:8] = (24).to_bytes(4, "little")
    (folder / "WTH_2020.wtb").write_bytes(bytes(subset))
    for name in ("WTHOR.JOU", "WTHOR.TRN"):
        shutil.copyfile(data / "wthor" / name, folder / name)
    out = tmp_path / "real.parquet"
    assert main(_analyse([folder / "WTH_2020.wtb"], out, target, "--workers", "3")) == 0
    rows = read_rows(out)
    assert len({r["game"] for r in rows}) == 24
    assert_losses_agree_with_best(rows)
    assert {r["year"] for r in rows} == {2020} and all(r["finished"] for r in rows)
    assert not any(r["tournament"].startswith("#") or r["black"].startswith("#") for r in rows)
    assert all(r["theoretical"] is not None and -64 <= r["result"] <= 64 for r in rows)


# ---------------------------------------------------------------- tables


def test_the_parquet_tables_have_the_documented_types(tmp_path, games_file, target):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    out = tmp_path / "out.parquet"
    assert main(_analyse([games_file], out, target, "--workers", "2")) == 0
    schema = pq.read_schema(out)
    types = {"int": pa.int64(), "float": pa.float64(), "str": pa.string(), "bool": pa.bool_(), "list": pa.list_(pa.string())}
    assert [(f.name, f.type) for f in schema] == [(c, types[k]) for c, k in SCHEMA.items()]
    # The schema document lists these columns, in this order, with these types.
    doc = (Path(__file__).resolve().parents[4] / "docs" / "batch.md").read_text().splitlines()
    table = doc[doc.index("| column | type | meaning |") + 2 :]
    cells = [line.split("|")[1:3] for line in table[: table.index("")]]
    words = {"int": "int", "float": "float", "str": "string", "bool": "bool", "list": "list of strings"}
    assert [(c.strip(" `"), t.strip().split(",")[0]) for c, t in cells] == [(c, words[k]) for c, k in SCHEMA.items()]
    players = pq.read_table(tmp_path / "out.players.parquet").to_pylist()
    assert {p["kind"] for p in players} == {"heuristic"} and sum(p["moves"] for p in players) == 6 * 30


# ---------------------------------------------------------------- CPU affinity


def test_the_pool_takes_one_worker_per_core_the_process_may_use(tmp_path, games_file, target):
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no CPU affinity on this platform")
    core = min(os.sched_getaffinity(0))
    out = tmp_path / "out.jsonl"
    done = subprocess.run(
        _flipcore(*_analyse([games_file], out, target)),
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
        preexec_fn=lambda: os.sched_setaffinity(0, {core}),
    )
    assert done.returncode == 0, done.stderr
    assert "on 1 local worker processes" in done.stderr
    assert len(read_rows(out)) == 6 * 30


def test_a_run_begun_without_saving_and_resumed_with_save_keeps_the_files_entries(tmp_path, games_file, target):
    from batchgames import merge_rule

    import aidata

    assert main(["batch", "book", "--plies", "2", "--depth", "3", "--workers", "1", "--ai-data", str(target)]) == 0
    before = aidata.read(target).table()
    original = tmp_path / "original.bin"
    original.write_bytes(target.read_bytes())
    out = tmp_path / "out.jsonl"
    assert main(_analyse([games_file], out, target, "--workers", "2", "--keep-parts")) == 0
    assert aidata.read(target).table() == before  # nothing saved without --save
    assert main(_analyse([games_file], out, target, "--workers", "2", "--save", "--keep-parts")) == 0
    run_dir = tmp_path / "out.batch"
    chunks = json.loads((run_dir / "manifest.json").read_text())["chunks"]
    parts = [run_dir / "parts" / f"{i:05d}.bin" for i in range(len(chunks))]
    after = aidata.read(target).table()
    assert after == merge_rule([original, *parts]) and set(before) <= set(after)
