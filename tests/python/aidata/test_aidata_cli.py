"""`python -m flipcore ai-data ...` as a user runs it: exit status, the one-line
messages, and what is left on disk."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys

import pytest
from aidata_samples import sample, write

import aidata

GOOD = sample(11, 30, depths=range(6))
GOOD_BYTES = GOOD.encode()


def flipcore(*args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "flipcore", "ai-data", *map(str, args)],
        capture_output=True,
        check=False,
        text=True,
        timeout=60,
        env=env,
    )


def one_line_error(run) -> str:
    lines = run.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in run.stderr, run.stderr
    return lines[0]


@pytest.fixture
def files(tmp_path):
    good = write(tmp_path / "good.bin", GOOD_BYTES)
    cut = write(tmp_path / "cut.bin", GOOD_BYTES[:-5])
    readme = write(tmp_path / "README.md", b"# hello\n")
    off = sample(11, 0)
    off.records = [aidata.record(1, 0.0, "E", 3, [(99, -7)])]
    off_board = write(tmp_path / "off.bin", off)
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "sock"))
    sock.close()
    return {"good": good, "cut": cut, "readme": readme, "off": off_board, "dir": tmp_path, "sock": tmp_path / "sock"}


# (arguments with {names} of files, exit status, fragment of stdout or of the error line)
CASES = [
    (["info", "{good}"], 0, "AI data with 30 entries"),
    (["info", "{cut}"], 0, "damaged AI data"),
    (["info", "{readme}"], 0, "not AI data"),
    (["verify", "{good}"], 0, "intact AI data, 30 entries"),
    (["verify", "{cut}"], 1, "inside record 30"),
    (["verify", "{readme}"], 1, "not AI data"),
    (["verify", "{off}"], 1, "1 entries hold a move outside the board"),
    (["verify", "{dir}"], 1, "a directory"),
    (["verify", "{dir}/missing.bin"], 2, "does not exist"),
    (["repair", "{readme}"], 1, "nothing to repair"),
    (["repair", "{good}"], 0, "nothing to repair"),
    (["merge", "{good}", "{cut}", "-o", "{dir}/m.bin"], 1, "repair it first"),
    (["merge", "{good}"], 2, "-o/--output"),
    (["prune", "{good}"], 2, "--min-depth"),
    (["prune", "{good}", "--min-depth", "65"], 2, "0 to 64"),
    (["prune", "{good}", "--max-size", "lots"], 2, "not a size"),
    (["prune", "{good}", "--max-size", "100", "-o", "{readme}"], 1, "refusing to replace"),
    (["prune", "{good}", "--max-size=99999999T"], 2, "more bytes than any file can hold"),
    (["merge", "{good}", "{sock}", "-o", "{dir}/m.bin"], 1, "cannot be merged"),
    (["repair", "{sock}"], 1, "socket"),
    (["prune", "{good}", "--min-depth", "1", "-o", "{sock}"], 1, "a socket, not a regular file"),
    (["frobnicate"], 2, "invalid choice"),
]


@pytest.mark.parametrize("args, status, text", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_exit_status_and_message(files, args, status, text):
    before = {name: p.read_bytes() for name, p in files.items() if p.is_file()}
    run = flipcore(*(a.format(**files) for a in args))
    assert run.returncode == status, (run.stdout, run.stderr)
    if status == 0:
        assert text in run.stdout
    else:
        assert text in one_line_error(run) if status == 1 else text in run.stderr
    assert "Traceback" not in run.stderr
    assert {name: p.read_bytes() for name, p in files.items() if p.is_file()} == before


def test_repair_in_place_then_verify(files):
    run = flipcore("repair", files["cut"])
    assert run.returncode == 0, run.stderr
    assert "29 entries" in run.stdout
    assert aidata.read(files["cut"]).records == GOOD.records[:29]
    assert flipcore("verify", files["cut"]).returncode == 0


def test_merge_and_prune_write_their_outputs(files, tmp_path):
    other = sample(11, 0)
    other.records = sample(12, 10).records
    second = write(tmp_path / "second.bin", other)
    run = flipcore("merge", files["good"], second, "-o", tmp_path / "merged.bin")
    assert run.returncode == 0, run.stderr
    assert len(aidata.read(tmp_path / "merged.bin").records) == 40
    run = flipcore("prune", tmp_path / "merged.bin", "--min-depth", "3")
    assert run.returncode == 0, run.stderr
    kept = aidata.read(tmp_path / "merged.bin").records
    assert kept and all(r.depth >= 3 for r in kept)
    assert len(kept) == sum(r.depth >= 3 for r in GOOD.records + other.records)


def test_info_json_and_the_default_file(tmp_path):
    data_home = tmp_path / "data"
    write_to = data_home / "flipcore" / "ai-data.bin"
    write_to.parent.mkdir(parents=True)
    write(write_to, GOOD_BYTES)
    run = flipcore("info", "--json", env={**os.environ, "XDG_DATA_HOME": str(data_home)})
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["path"] == str(write_to) and report["records"] == 30 and report["kind"] == "ai-data"


def test_a_file_in_use_is_not_rewritten(files):
    from flipcore.aidata import AiDataLock

    with AiDataLock(files["cut"]):
        run = flipcore("repair", files["cut"])
    assert run.returncode == 1
    assert f"in use by process {os.getpid()}" in one_line_error(run)
    assert files["cut"].read_bytes() == GOOD_BYTES[:-5]
