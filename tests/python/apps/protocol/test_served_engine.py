"""The engine a protocol server serves saves its AI data in the background
while the session goes on, and never with --no-save."""

import time

import pytest

from flipcore.aidata.report import inspect
from protocol_sessions import Session

# A search each protocol answers, and the line that ends its answer.
SEARCHES = {
    "gtp": (["genmove b"], "="),
    "nboard": (["nboard 2", "set depth 4", "go"], "==="),
}


def entries_within(path, seconds):
    """The file's entry count once it has some, waiting up to `seconds`; 0 if never."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if path.exists() and path.stat().st_size > 0:
            report = inspect(path)
            if report.kind == "ai-data" and report.records > 0:
                return report.records
        time.sleep(0.05)
    return 0


@pytest.mark.parametrize("protocol", sorted(SEARCHES))
def test_a_running_session_saves_what_it_searched(tmp_path, protocol):
    path = tmp_path / "ai-data.bin"
    session = Session(protocol, path, "--depth", "4", "--save-every", "0.2")
    try:
        lines, answered = SEARCHES[protocol]
        session.send(*lines)
        session.until(answered)
        # Saved while the session is still open: no quit, no end of input.
        assert entries_within(path, 20) > 0
        assert session.process.alive()
    finally:
        session.kill()


def test_no_save_means_no_periodic_save(tmp_path):
    path = tmp_path / "ai-data.bin"
    session = Session("gtp", path, "--depth", "4", "--save-every", "0.1", "--no-save")
    try:
        session.gtp("genmove b")
        assert entries_within(path, 1.0) == 0
    finally:
        session.kill()
