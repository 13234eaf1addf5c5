"""repair and header_only_copy: what survives a cut or a bad record, and
what the tools refuse to write over."""

from __future__ import annotations

import struct

import _flipcore
import pytest
from aidata_samples import engine_files, sample, write
from flipcore.aidata import (
    AiDataError,
    AiDataTargetError,
    header_only_copy,
    inspect,
    repair,
)

import aidata
from flipcore.aidata.layout import HEADER_BYTES, MOVE_COUNT_OFFSET

HEADER = HEADER_BYTES
SMALL = sample(3, 6, max_moves=2)
SMALL_BYTES = SMALL.encode()
# Offsets at which each record ends, so the complete records before a cut at n
# are those whose end is <= n.
ENDS = []
_at = HEADER
for _r in SMALL.records:
    _at += len(_r.encode())
    ENDS.append(_at)


@pytest.mark.parametrize("cut", range(HEADER, len(SMALL_BYTES) + 1))
def test_repair_of_a_file_cut_anywhere_keeps_exactly_the_complete_records(tmp_path, cut):
    source = write(tmp_path / "cut.bin", SMALL_BYTES[:cut])
    target = tmp_path / "fixed.bin"
    done = repair(source, target)
    complete = sum(end <= cut for end in ENDS)
    fixed = aidata.read(target)
    assert fixed.header() == SMALL.header(complete)
    assert fixed.records == SMALL.records[:complete]
    assert target.stat().st_size == (ENDS[complete - 1] if complete else HEADER)
    assert (done.records_in, done.records_out) == (complete, complete)
    assert source.read_bytes() == SMALL_BYTES[:cut]


@pytest.mark.parametrize("cut", [0, 1, 5, 6, 17, 18, 1000, HEADER - 1])
def test_a_cut_header_has_nothing_to_recover(tmp_path, cut):
    source = write(tmp_path / "cut.bin", SMALL_BYTES[:cut])
    target = tmp_path / "fixed.bin"
    with pytest.raises(AiDataError):
        repair(source, target)
    assert not target.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cut.bin"]  # no temporary left


def test_repair_stops_at_an_impossible_move_count_and_in_place(tmp_path):
    damaged = bytearray(SMALL_BYTES)
    struct.pack_into("<i", damaged, ENDS[2] + MOVE_COUNT_OFFSET, 1000)  # the fourth record's count
    path = write(tmp_path / "ai.bin", bytes(damaged))
    repair(path, path)
    fixed = aidata.read(path)
    assert fixed.records == SMALL.records[:3]
    assert inspect(path).kind == "ai-data"


def test_repair_of_an_engine_file_loads_back_into_the_engine(tmp_path):
    (path,) = engine_files(tmp_path, [4])
    whole = path.read_bytes()
    cut = tmp_path / "cut.bin"
    cut.write_bytes(whole[: len(whole) * 2 // 3])
    repair(cut, cut)
    kept = aidata.read(cut)
    assert kept.records == aidata.parse(whole).records[: len(kept.records)]
    _flipcore.init(str(tmp_path / "no such file"))  # an empty table
    _flipcore.init(str(cut))
    _flipcore.save(str(tmp_path / "again.bin"))
    again = aidata.read(tmp_path / "again.bin")
    assert again.header() == kept.header() and again.table() == kept.table()


def test_an_intact_file_is_copied_without_its_trailing_bytes(tmp_path):
    source = write(tmp_path / "a.bin", SMALL_BYTES + b"junk")
    repair(source, tmp_path / "b.bin")
    assert (tmp_path / "b.bin").read_bytes() == SMALL_BYTES


def test_header_only_copy_keeps_the_keys_and_no_entry(tmp_path):
    source = write(tmp_path / "a.bin", SMALL_BYTES[:-3])  # damaged records do not matter
    header_only_copy(source, tmp_path / "keys.bin")
    assert (tmp_path / "keys.bin").read_bytes() == SMALL.header(0)
    with pytest.raises(AiDataError):
        header_only_copy(write(tmp_path / "short.bin", SMALL_BYTES[:100]), tmp_path / "k2.bin")


@pytest.mark.parametrize(
    "existing",
    [b"# notes\nkeep me\n", bytes(range(200)), b"FLPCQ" + bytes(2000)],
    ids=["text", "binary", "near magic"],
)
def test_a_target_that_is_not_ai_data_is_never_replaced(tmp_path, existing):
    source = write(tmp_path / "a.bin", SMALL_BYTES)
    target = write(tmp_path / "notes.txt", existing)
    link = tmp_path / "link"
    link.symlink_to(target)
    for name in (target, link):
        with pytest.raises(AiDataTargetError, match="not AI data"):
            repair(source, name)
    assert target.read_bytes() == existing


def test_a_directory_or_device_target_is_refused(tmp_path):
    import os
    import stat as st

    source = write(tmp_path / "a.bin", SMALL_BYTES)
    device = tmp_path / "dev"
    os.mknod(device, st.S_IFCHR | 0o600, os.makedev(1, 3))
    for target in (tmp_path, device):
        with pytest.raises(AiDataTargetError, match="not a regular file"):
            repair(source, target)
    assert st.S_ISCHR(os.stat(device).st_mode)


def test_repair_through_a_symlink_replaces_the_file_it_leads_to(tmp_path):
    damaged = write(tmp_path / "real.bin", SMALL_BYTES[:-1])
    link = tmp_path / "link.bin"
    link.symlink_to("real.bin")
    repair(link, link)
    assert link.is_symlink()
    assert aidata.read(damaged).records == SMALL.records[:-1]
