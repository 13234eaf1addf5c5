"""`analyze` on a pseudo-terminal: it searches in a worker, shows each
completed depth while it thinks, and Ctrl-C stops it with the table saved."""

import sys

import pytest

import aidata

pexpect = pytest.importorskip("pexpect")

MIDDLE_GAME = "f5d6c3d3c4f4c5b3c2"


def analyze(tmp_path, *args: str):
    return pexpect.spawn(
        sys.executable,
        ["-m", "flipcore", "analyze", "--moves", MIDDLE_GAME, "--ai-data", str(tmp_path / "ai-data.bin"), *args],
        encoding="utf-8",
        timeout=60,
    )


@pytest.mark.pty
def test_each_depth_is_shown_while_it_thinks(tmp_path):
    child = analyze(tmp_path, "--depth", "9")
    depths = []
    while child.expect([r"thinking: depth (\d+) ", r"best for O \(white\): (\S+)"]) == 0:
        depths.append(int(child.match.group(1)))
    best = child.match.group(1)
    child.expect(r"line: (\S+)")
    assert child.match.group(1) == best
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert depths == list(range(1, 10))


@pytest.mark.pty
def test_ctrl_c_stops_the_search_and_saves(tmp_path):
    child = analyze(tmp_path, "--depth", "20")
    child.expect(r"thinking: depth 8 ")
    child.sendintr()
    child.expect("interrupted")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 130
    assert len(aidata.read(tmp_path / "ai-data.bin").records) > 0
