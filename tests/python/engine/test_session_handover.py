"""Handing a file from one session to another (a worker's replacement): the
writer `retire`s, letting go of the lock without a save; the stand-in, opened
read-only, `adopt`s the file only if it is still the one it loaded, and
otherwise refuses every save with the reason."""

from __future__ import annotations

import pytest
from flipcore.aidata import AiDataLock, AiDataLocked
from flipcore.engine.ai_data_session import AiDataChanged, AiDataSession

import aidata


@pytest.fixture
def saved(tmp_path):
    path = tmp_path / "ai.bin"
    data = aidata.keys_from_seed(4)
    data.records = [aidata.record(k, 1.0, "E", 3, [(2, 3)]) for k in range(1, 50)]
    path.write_bytes(data.encode())
    return path


def test_a_retired_writer_lets_go_of_the_lock_at_once_and_writes_nothing(saved):
    before = saved.read_bytes()
    writer = AiDataSession(saved, writable=True)
    writer.searching()  # changed: a close would save
    writer.retire()
    with AiDataLock(saved):  # free now
        pass
    writer.close(save=True)
    assert saved.read_bytes() == before


def test_a_stand_in_adopts_the_file_it_loaded(saved):
    stand_in = AiDataSession(saved, writable=False)
    try:
        stand_in.adopt()
        with pytest.raises(AiDataLocked):
            AiDataLock(saved)
        stand_in.searching()
        assert stand_in.save()
    finally:
        stand_in.close(save=False)


@pytest.mark.parametrize("in_between", ["rewritten", "locked"])
def test_a_stand_in_refuses_to_write_a_file_it_cannot_take_as_it_loaded_it(saved, in_between):
    stand_in = AiDataSession(saved, writable=False)
    other = None
    try:
        if in_between == "rewritten":
            saved.write_bytes(saved.read_bytes() + b"\0")  # written over in place by another program
            expected: type[Exception] = AiDataChanged
        else:
            other = AiDataLock(saved)
            expected = AiDataLocked
        with pytest.raises(expected):
            stand_in.adopt()
        stand_in.searching()
        with pytest.raises(AiDataChanged, match="will not write"):
            stand_in.save()
    finally:
        stand_in.close(save=True)
        if other is not None:
            other.release()
