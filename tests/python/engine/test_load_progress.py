"""The in-process engine's load shows its progress on stderr (a native
watcher: `init` holds the interpreter lock) when the engine reports its
loads, and stays silent otherwise."""

from __future__ import annotations

import re

import pytest
from flipcore import Engine
from flipcore.engine import ai_data_session

from big_tables import write_table


@pytest.fixture
def big(tmp_path):
    return write_table(tmp_path / "big.bin", 40)


@pytest.mark.parametrize("reports_loads", [True, False])
def test_a_load_shows_its_progress_only_for_an_engine_that_reports_loads(big, capfd, monkeypatch, reports_loads):
    monkeypatch.setattr(ai_data_session, "QUIET_SECONDS", 0.0)  # any load is long enough to show
    notes: list[str] = []
    with Engine(big, autosave=False, notify=notes.append if reports_loads else None) as engine:
        assert engine.ai_data_report is not None
    shown = re.findall(r"loading AI data \(40\.0 MB\)… (\d+) %", capfd.readouterr().err)
    assert bool(shown) == reports_loads
