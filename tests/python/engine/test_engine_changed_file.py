"""A file that changes after the engine checked it and before the load is over
(a copy or `rsync --inplace` restoring a backup over it) was not loaded whole:
the module quietly starts fresh on what it cannot read. The engine must then
never write over the file, and must say so in one line."""

from __future__ import annotations

import os
import subprocess
import sys

import _flipcore
import pytest
from aidata_samples import sample, write
from flipcore import Engine, start_position
from flipcore.engine.ai_data_session import AiDataChanged
from flipcore.aidata import AiDataLock
from flipcore.aidata.layout import HEADER_BYTES

import aidata


def truncate_in_place(path):
    os.truncate(path, HEADER_BYTES + 30)


def rewrite_in_place(path):
    size = path.stat().st_size
    with open(path, "r+b") as f:  # same name, same file, same size: other records
        f.write(sample(8, 60).encode()[:size])


def replace_by_another(path):
    other = write(path.with_name("other.bin"), sample(9, 5))
    os.replace(other, path)


CHANGES = [truncate_in_place, rewrite_in_place, replace_by_another]


@pytest.fixture
def change_during_load(monkeypatch):
    """Applies `change` to the file the moment the module starts loading it."""

    def arm(path, change):
        real = _flipcore.init

        def init(name):
            if os.fsdecode(name) == str(path):
                change(path)
            return real(name)

        monkeypatch.setattr(_flipcore, "init", init)

    return arm


@pytest.mark.parametrize("change", CHANGES, ids=[c.__name__ for c in CHANGES])
def test_a_file_changed_while_loading_is_never_written_over(tmp_path, change_during_load, change):
    path = write(tmp_path / "ai.bin", sample(7, 60))
    change_during_load(path, change)
    notices: list[str] = []
    engine = Engine(path, depth=2, notify=notices.append)
    after_change = path.read_bytes()
    assert len(notices) == 1 and "changed while it was being loaded" in notices[0]
    assert f"ai-data verify {path}" in notices[0] and "\n" not in notices[0]
    assert engine.best_moves(start_position()).moves  # still usable, read-only
    with pytest.raises(AiDataChanged, match="will not write over it"):
        engine.save()
    with AiDataLock(path):  # it let go of the file
        pass
    engine.close()  # autosave: skipped, quietly
    assert path.read_bytes() == after_change


def test_without_a_notify_the_refusal_is_a_warning(tmp_path, change_during_load):
    path = write(tmp_path / "ai.bin", sample(7, 60))
    change_during_load(path, truncate_in_place)
    with pytest.warns(RuntimeWarning, match="changed while it was being loaded"):
        engine = Engine(path, depth=2)
    with engine:
        engine.best_moves(start_position())
    assert path.stat().st_size == HEADER_BYTES + 30


def test_a_file_left_alone_is_saved_as_before(tmp_path, change_during_load):
    path = write(tmp_path / "ai.bin", sample(7, 60))
    change_during_load(path, lambda p: None)
    with Engine(path, depth=2) as engine:
        engine.best_moves(start_position())
    assert len(aidata.read(path).records) > 60


# Installed in the worker process by the command below: the same hook, there.
TRUNCATE_DURING_LOAD = """
import os
import _flipcore

_real = _flipcore.init
_path, _size = os.environ["TRUNCATE_DURING_LOAD"].rsplit(":", 1)


def init(name):
    if os.fsdecode(name) == _path:
        os.truncate(_path, int(_size))
    return _real(name)


_flipcore.init = init
"""


def test_the_command_line_says_so_and_keeps_the_file(tmp_path):
    path = write(tmp_path / "ai.bin", sample(7, 2000))
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(TRUNCATE_DURING_LOAD)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(hooks), env.get("PYTHONPATH", "")])
    env["TRUNCATE_DURING_LOAD"] = f"{path}:{HEADER_BYTES + 30}"
    run = subprocess.run(
        [sys.executable, "-m", "flipcore", "analyze", "--moves", "f5d6", "--depth", "4", "--ai-data", str(path)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
        check=False,
    )
    assert "Traceback" not in run.stderr, run.stderr
    warned = [line for line in run.stderr.splitlines() if "changed while it was being loaded" in line]
    assert len(warned) == 1 and "ai-data verify" in warned[0], run.stderr
    assert path.stat().st_size == HEADER_BYTES + 30
