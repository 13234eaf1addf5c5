"""prune: by depth, by size, and both."""

from __future__ import annotations

import pytest
from aidata_samples import engine_files, sample, write
from flipcore.aidata import AiDataError, prune

import aidata
from aidata import record
from flipcore.aidata.layout import COUNT_OFFSET, HEADER_BYTES

HEADER = HEADER_BYTES


def r(key: int, depth: int, moves: int):
    """A record of 25 + 8 * moves bytes."""
    return record(key, float(key), "E", depth, [(0, 0)] * moves)


# Sizes: r(.., .., 0) is 25 bytes, 1 move 33, 2 moves 41, 5 moves 65.
RECORDS = [r(0, 5, 0), r(1, 3, 1), r(2, 7, 2), r(3, 3, 0), r(4, 5, 5), r(5, -2, 0), r(6, 3, 2), r(7, 7, 0)]
# depth 7: keys 2, 7 = 66 bytes; depth 5: keys 0, 4 = 90; depth 3: keys 1, 3, 6 = 99; depth -2: key 5 = 25


# (min_depth, max_bytes, the keys kept, in file order)
CASES = [
    (5, None, [0, 2, 4, 7]),
    (7, None, [2, 7]),
    (8, None, []),
    (-2, None, [0, 1, 2, 3, 4, 5, 6, 7]),
    (None, HEADER + 280, [0, 1, 2, 3, 4, 5, 6, 7]),  # everything fits exactly
    (None, HEADER + 279, [0, 1, 2, 3, 4, 6, 7]),  # the shallowest record no longer fits
    (None, HEADER + 66, [2, 7]),  # exactly the deepest depth
    (None, HEADER + 65, [2]),  # of the deepest depth, what fits in file order
    (None, HEADER + 40, [7]),  # key 2 (41 bytes) does not fit, the later key 7 does
    (None, HEADER + 24, []),
    (None, HEADER, []),
    (None, HEADER + 66 + 90 + 33, [0, 1, 2, 4, 7]),  # depth 3: key 1 fits, then no room
    (None, HEADER + 66 + 90 + 58, [0, 1, 2, 3, 4, 7]),  # depth 3: keys 1 and 3 fit, key 6 does not
    (None, HEADER + 66 + 25, [0, 2, 7]),  # depth 5: key 0 fits, key 4 does not
    (4, HEADER + 280, [0, 2, 4, 7]),  # the depth floor applies within the size
    (3, HEADER + 66 + 90 + 33, [0, 1, 2, 4, 7]),
]


@pytest.mark.parametrize("min_depth, max_bytes, kept", CASES)
def test_prune_keeps_exactly(tmp_path, min_depth, max_bytes, kept):
    data = sample(2, 0)
    data.records = RECORDS
    source = write(tmp_path / "a.bin", data)
    done = prune(source, tmp_path / "out.bin", min_depth=min_depth, max_bytes=max_bytes)
    out = aidata.read(tmp_path / "out.bin")
    assert [x.key for x in out.records] == kept
    assert out.records == [x for x in RECORDS if x.key in kept]
    assert out.header()[:COUNT_OFFSET] == data.header()[:COUNT_OFFSET]
    assert (done.records_in, done.records_out) == (8, len(kept))
    if max_bytes is not None:
        assert (tmp_path / "out.bin").stat().st_size <= max_bytes


def f(key: int, flag: str, depth: int, moves: int):
    """A record of 25 + 8 * moves bytes with the given flag."""
    return record(key, float(key), flag, depth, [(1, 2)] * moves)


# Depth 4 (key 10, 25 bytes) is kept whole in every case below; depth 3 is the
# partial one: exact keys 12, 14, 16 (33 + 65 + 25 = 123 bytes) and other keys
# 11, 13, 15 (25 + 33 + 25 = 83 bytes; "Q" is neither exact nor a bound).
FLAGGED = [f(10, "U", 4, 0), f(11, "L", 3, 0), f(12, "E", 3, 1), f(13, "U", 3, 1),
           f(14, "E", 3, 5), f(15, "Q", 3, 0), f(16, "E", 3, 0)]  # fmt: skip

# (bytes for depth 3, the keys kept)
PARTIAL_CASES = [
    (206, [10, 11, 12, 13, 14, 15, 16]),  # everything fits
    (205, [10, 11, 12, 13, 14, 16]),  # all exact values, the bounds in file order while they fit
    (123 + 50, [10, 11, 12, 14, 15, 16]),  # key 13 (33 bytes) is passed over, the later key 15 fits
    (123, [10, 12, 14, 16]),  # the exact values exactly, no bound
    (122, [10, 12, 14]),  # key 16 does not fit after the others
    (97, [10, 12, 16]),  # key 14 does not fit, the later key 16 does
    (90, [10, 12, 16]),  # 32 bytes left over, but a bound goes only after every exact value
    (58, [10, 12, 16]),
    (57, [10, 12]),
    (24, [10]),
]


@pytest.mark.parametrize("room, kept", PARTIAL_CASES)
def test_prune_keeps_exact_values_before_bounds(tmp_path, room, kept):
    data = sample(2, 0)
    data.records = FLAGGED
    source = write(tmp_path / "a.bin", data)
    max_bytes = HEADER + 25 + room
    prune(source, tmp_path / "out.bin", max_bytes=max_bytes)
    out = aidata.read(tmp_path / "out.bin")
    assert out.records == [x for x in FLAGGED if x.key in kept]
    assert (tmp_path / "out.bin").stat().st_size <= max_bytes


@pytest.mark.parametrize("spare", [0, 1, 10_000])
def test_a_file_within_the_size_is_copied_unchanged(tmp_path, spare):
    (path,) = engine_files(tmp_path, [4])
    before = path.read_bytes()
    assert {x.flag for x in aidata.read(path).records} > {ord("E")}  # bounds among them
    done = prune(path, tmp_path / "out.bin", max_bytes=len(before) + spare)
    assert (tmp_path / "out.bin").read_bytes() == before
    assert done.records_in == done.records_out > 0


def test_prune_of_an_engine_file_by_depth(tmp_path):
    (path,) = engine_files(tmp_path, [5])
    records = aidata.read(path).records
    prune(path, path, min_depth=3)
    assert aidata.read(path).records == [x for x in records if x.depth >= 3]
    assert 0 < len(aidata.read(path).records) < len(records)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({}, ValueError),
        ({"max_bytes": HEADER - 1}, AiDataError),
        ({"max_bytes": -1}, ValueError),
        ({"min_depth": 2**31}, ValueError),
        ({"min_depth": 2.5}, ValueError),
    ],
)
def test_bad_limits_are_refused(tmp_path, kwargs, error):
    source = write(tmp_path / "a.bin", sample(2, 10))
    with pytest.raises(error):
        prune(source, tmp_path / "out.bin", **kwargs)
    assert not (tmp_path / "out.bin").exists()


def test_a_damaged_source_is_refused(tmp_path):
    source = write(tmp_path / "a.bin", sample(2, 10).encode()[:-1])
    with pytest.raises(AiDataError, match="repair it first"):
        prune(source, tmp_path / "out.bin", min_depth=0)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.bin"]
