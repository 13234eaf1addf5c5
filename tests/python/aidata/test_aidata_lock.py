"""AiDataLock: one holder per AI data file, within one process and across
processes; the refusal names the holder."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest
from flipcore.aidata import AiDataLock, AiDataLocked, AiDataTargetError

HOLD_IN_CHILD = textwrap.dedent(
    """
    import sys
    from flipcore.aidata import AiDataLock
    lock = AiDataLock(sys.argv[1])
    print("held", flush=True)
    sys.stdin.readline()  # until the parent says so
    if sys.argv[2] == "release":
        lock.release()
        print("released", flush=True)
        sys.stdin.readline()
    """
)


def child(path, mode="keep"):
    proc = subprocess.Popen(
        [sys.executable, "-c", HOLD_IN_CHILD, str(path), mode],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    assert proc.stdout.readline() == "held\n"
    return proc


def test_two_locks_in_one_process_conflict_until_released(tmp_path):
    path = tmp_path / "ai.bin"
    first = AiDataLock(path)
    with pytest.raises(AiDataLocked) as refused:
        AiDataLock(path)
    assert refused.value.holder_pid == os.getpid()
    assert f"process {os.getpid()}" in str(refused.value) and str(path) in str(refused.value)
    first.release()
    first.release()  # twice is harmless
    with AiDataLock(path) as again:
        assert again.held
    assert not again.held


def test_a_symlink_and_its_target_share_one_lock(tmp_path):
    (tmp_path / "link.bin").symlink_to("ai.bin")
    with AiDataLock(tmp_path / "ai.bin"), pytest.raises(AiDataLocked):
        AiDataLock(tmp_path / "link.bin")
    assert not (tmp_path / "ai.bin").exists()  # the lock never makes the data file


def test_a_lock_held_by_another_process_names_it_and_ends_with_it(tmp_path):
    path = tmp_path / "ai.bin"
    proc = child(path)
    try:
        with pytest.raises(AiDataLocked) as refused:
            AiDataLock(path)
        assert refused.value.holder_pid == proc.pid
        assert f"process {proc.pid}" in str(refused.value)
    finally:
        proc.kill()  # no release: the kernel drops the lock with the process
        proc.wait()
    with AiDataLock(path):
        pass


def test_a_lock_released_in_another_process_is_free_at_once(tmp_path):
    path = tmp_path / "ai.bin"
    proc = child(path, "release")
    try:
        with pytest.raises(AiDataLocked):
            AiDataLock(path)
        proc.stdin.write("\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == "released\n"
        with AiDataLock(path):
            other = subprocess.run(
                [sys.executable, "-c", "import sys; from flipcore.aidata import AiDataLock; AiDataLock(sys.argv[1])",
                 str(path)],
                capture_output=True,
                check=False,
                text=True,
                timeout=60,
            )
            assert other.returncode != 0 and f"in use by process {os.getpid()}" in other.stderr
    finally:
        proc.kill()
        proc.wait()


def test_a_dropped_lock_is_released(tmp_path):
    path = tmp_path / "ai.bin"
    AiDataLock(path)  # dropped at once
    with AiDataLock(path):
        pass


def test_a_lock_file_that_is_not_a_regular_file_is_refused_and_left_alone(tmp_path):
    path = tmp_path / "ai.bin"
    os.mkfifo(tmp_path / "ai.bin.lock")
    with pytest.raises(AiDataTargetError, match="not a regular file"):
        AiDataLock(path)
    (tmp_path / "other.bin.lock").symlink_to("precious")
    (tmp_path / "precious").write_bytes(b"keep")
    with pytest.raises(AiDataTargetError):
        AiDataLock(tmp_path / "other.bin")
    assert (tmp_path / "precious").read_bytes() == b"keep"


def remove_the_lock_file(path, held):
    os.remove(held.lock_path)
    return path


def a_hard_link(path, held):
    os.link(path, path.with_name("link.bin"))
    return path.with_name("link.bin")


def a_hard_link_after_a_save(path, held):
    # A save puts a new file in place of the old one; the holder follows it.
    new = path.with_name("new.bin")
    new.write_bytes(b"new")
    os.replace(new, path)
    held.follow()
    os.remove(held.lock_path)
    return a_hard_link(path, held)


@pytest.mark.parametrize("second_way_in", [remove_the_lock_file, a_hard_link, a_hard_link_after_a_save])
def test_a_second_name_for_the_held_file_is_refused(tmp_path, second_way_in):
    path = tmp_path / "ai.bin"
    path.write_bytes(b"data")
    with AiDataLock(path) as held:
        other = second_way_in(path, held)
        with pytest.raises(AiDataLocked, match="another name"):
            AiDataLock(other)
        assert not (tmp_path / (other.name + ".lock")).exists()  # the refusal cleans up after itself
    with AiDataLock(other):
        pass


def test_an_engine_holds_the_file_it_saved_whatever_its_names(tmp_path):
    from flipcore import Engine, start_position

    path = tmp_path / "ai.bin"
    with Engine(path, depth=2) as engine:
        engine.best_moves(start_position())
        engine.save()  # a new file: the engine's hold moves to it
        os.remove(str(path) + ".lock")
        os.link(path, tmp_path / "link.bin")
        for name in (path, tmp_path / "link.bin"):
            with pytest.raises(AiDataLocked):
                Engine(name, depth=2)


def test_a_writer_that_takes_the_file_just_saved_stops_the_engine_writing(tmp_path, monkeypatch):
    import _flipcore
    from flipcore import Engine, start_position
    from flipcore.engine.ai_data_session import AiDataChanged

    path = tmp_path / "ai.bin"
    intruders = []
    real_save = _flipcore.save

    def save_then_intrude(name):
        real_save(name)
        os.remove(str(path) + ".lock")  # so the intruder's name lock is free
        intruders.append(AiDataLock(path))  # and it takes the new file first

    with Engine(path, depth=2) as engine:
        engine.best_moves(start_position())
        monkeypatch.setattr(_flipcore, "save", save_then_intrude)
        with pytest.warns(RuntimeWarning, match="just after this engine saved it"):
            assert engine.save() is True
        monkeypatch.setattr(_flipcore, "save", real_save)
        engine.best_moves(start_position(), depth=3)
        with pytest.raises(AiDataChanged):
            engine.save()
    assert intruders[0].held
