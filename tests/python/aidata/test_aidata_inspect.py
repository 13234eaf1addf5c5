"""inspect: the verdict on any path and the counts of an AI data file, checked
against the byte-layout helper's own reading of the same files."""

from __future__ import annotations

import os
import stat
import struct
from collections import Counter

import pytest
from aidata_samples import engine_files, sample, write
from flipcore.aidata import inspect

import aidata
from aidata import record
from flipcore.aidata.layout import HEADER_BYTES, MOVE_COUNT_OFFSET

HEADER = HEADER_BYTES


def expected_counts(data: aidata.AIData) -> dict:
    flags = Counter(chr(r.flag) if chr(r.flag) in "ELU" else "?" for r in data.records)
    return {
        "records": len(data.records),
        "depth_histogram": dict(Counter(r.depth for r in data.records)),
        "exact": flags["E"],
        "lower": flags["L"],
        "upper": flags["U"],
        "other_flags": flags["?"],
        "off_board_moves": sum(any(not (0 <= c < 8 and 0 <= r < 8) for c, r in x.moves) for x in data.records),
    }


def counts_of(report) -> dict:
    return {k: getattr(report, k) for k in expected_counts(aidata.AIData([], [], 0, 0, []))}


def test_counts_of_engine_files_match_their_records(tmp_path):
    for path in engine_files(tmp_path, [3, 5]):
        report = inspect(path)
        data = aidata.read(path)
        assert report.kind == "ai-data" and report.damaged_at is None
        assert counts_of(report) == expected_counts(data)
        assert report.size_bytes == path.stat().st_size
        assert report.declared_records == len(data.records) > 10


def test_odd_fields_are_counted_where_they_belong(tmp_path):
    data = sample(1, 0)
    data.records = [
        record(1, 0.0, "E", 3, [(0, 0), (7, 7)]),
        record(2, 0.0, "L", -5, [(8, 0)]),  # off the board: col 8
        record(3, 0.0, "U", 2**31 - 1, [(3, 3), (0, -1)]),  # row -1, after a good move
        record(4, 0.0, 0, 64, []),  # flag byte 0
        record(5, 0.0, "e", 65, [(2**31 - 1, 2)]),  # lower-case flag is not exact
    ]
    report = inspect(write(tmp_path / "odd.bin", data))
    assert counts_of(report) == expected_counts(data)
    assert report.off_board_moves == 3 and report.other_flags == 2
    assert report.depth_histogram == {3: 1, -5: 1, 2**31 - 1: 1, 64: 1, 65: 1}


def test_keys_digest_is_equal_exactly_when_the_keys_are(tmp_path):
    a = sample(5, 20)
    b = sample(5, 3)  # same keys, other records
    c = sample(5, 20)
    c.k2 ^= 1  # one bit of one key
    d = sample(5, 20)
    d.z1[63] ^= 1 << 63
    digests = [inspect(write(tmp_path / f"{i}.bin", x)).keys_digest for i, x in enumerate((a, b, c, d))]
    assert digests[0] == digests[1]
    assert len(set(digests[1:])) == 3


def cut_file(keep: int):
    def make(data: aidata.AIData) -> bytes:
        return data.encode()[:keep]

    return make


# (name, content from a 3-record sample, kind, records, damaged_at, reason fragment)
SIX = sample(6, 3, max_moves=2)
SIX_BYTES = SIX.encode()
FIRST_TWO = HEADER + len(SIX.records[0].encode()) + len(SIX.records[1].encode())
BAD_COUNT = bytearray(SIX_BYTES)
struct.pack_into("<i", BAD_COUNT, FIRST_TWO + MOVE_COUNT_OFFSET, 65)
NEGATIVE = bytearray(SIX_BYTES)
struct.pack_into("<i", NEGATIVE, HEADER + MOVE_COUNT_OFFSET, -1)
CONTENTS = [
    ("intact", SIX_BYTES, "ai-data", 3, None, "3 entries"),
    ("sixth byte not zero", SIX_BYTES[:5] + b"X" + SIX_BYTES[6:], "ai-data", 3, None, "3 entries"),
    ("trailing bytes", SIX_BYTES + b"tail", "ai-data", 3, None, "4 bytes after"),
    ("one byte short", SIX_BYTES[:-1], "damaged", 2, FIRST_TWO, "inside record 3"),
    ("cut between records", SIX_BYTES[:FIRST_TWO], "damaged", 2, FIRST_TWO, "declares 3 records"),
    ("move count 65", bytes(BAD_COUNT), "damaged", 2, FIRST_TWO, "move count 65"),
    ("move count -1", bytes(NEGATIVE), "damaged", 0, HEADER, "move count -1"),
    ("header cut", SIX_BYTES[:1000], "damaged", 0, 1000, "inside the 1062-byte header"),
    ("magic only", b"FLPCR", "damaged", 0, 5, "inside the 1062-byte header"),
    ("other format words", SIX_BYTES[:10] + b"\x02" + SIX_BYTES[11:], "not-ai-data", 0, None, "format words"),
    ("readme", b"# flipcore\n\nA Reversi engine.\n" * 50, "not-ai-data", 0, None, "b'# flipcore\\n\\nA Re'"),
    ("random bytes", bytes(range(256)) * 20, "not-ai-data", 0, None, "magic letters"),
    ("one byte", b"F", "damaged", 0, 1, "header"),
    ("one wrong byte", b"x", "not-ai-data", 0, None, "b'x'"),
    ("empty", b"", "empty", 0, None, "empty"),
]


@pytest.mark.parametrize("name, content, kind, records, damaged_at, reason", CONTENTS, ids=[c[0] for c in CONTENTS])
def test_verdict_on_file_contents(tmp_path, name, content, kind, records, damaged_at, reason):
    path = write(tmp_path / "f.bin", content)
    report = inspect(path)
    assert (report.kind, report.records, report.damaged_at) == (kind, records, damaged_at)
    assert reason in report.reason
    assert "\n" not in report.reason
    assert path.read_bytes() == content


def test_paths_that_are_not_files_are_reported_without_being_opened(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # opening it for reading would block: the test would hang
    device = tmp_path / "null-device"
    os.mknod(device, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    (tmp_path / "file").write_bytes(b"x")
    cases = {
        tmp_path: ("not-a-file", "a directory"),
        fifo: ("not-a-file", "a FIFO"),
        device: ("not-a-file", "a character device"),
        tmp_path / "missing": ("missing", "does not exist"),
        tmp_path / "file" / "below": ("not-a-file", "not a directory"),
        "": ("not-a-file", "empty path"),
    }
    for path, (kind, reason) in cases.items():
        report = inspect(path)
        assert (report.kind, reason in report.reason) == (kind, True), (path, report)


def test_progress_is_called_with_bytes_read_and_can_stop_the_scan(tmp_path):
    path = write(tmp_path / "big.bin", sample(9, 400_000))  # about 14 MB: several buffers
    size = path.stat().st_size
    calls = []
    inspect(path, lambda done, total: calls.append((done, total)))
    assert calls and calls[-1] == (size, size)
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop

    with pytest.raises(Stop):
        inspect(path, stop)
