"""merge: every key of the inputs, each with the entry the rule picks; the
refusals."""

from __future__ import annotations

import random
import struct

import _flipcore
import pytest
from aidata_samples import engine_files, sample, write
from flipcore.aidata import AiDataError, AiDataKeysDiffer, inspect, merge

import aidata
from aidata import record
from flipcore.aidata.layout import COUNT_OFFSET

KEY = 0x1234


def entry(depth: int, flag: str, tag: float):
    return record(KEY, tag, flag, depth, [(1, 2)])


# (records of key KEY in each file, in file order; the tag of the entry that must win)
RULE_CASES = [
    ("deeper later wins", [[entry(3, "L", 1)], [entry(5, "U", 2)]], 2),
    ("deeper earlier wins", [[entry(5, "U", 1)], [entry(3, "E", 2)]], 1),
    ("equal depth: earlier exact beats later bound", [[entry(4, "E", 1)], [entry(4, "L", 2)]], 1),
    ("equal depth: later exact beats earlier bound", [[entry(4, "U", 1)], [entry(4, "E", 2)]], 2),
    ("equal depth, both exact: the later", [[entry(4, "E", 1)], [entry(4, "E", 2)]], 2),
    ("equal depth, both bounds: the later", [[entry(4, "L", 1)], [entry(4, "U", 2)]], 2),
    ("odd flag byte counts as a bound", [[entry(4, "E", 1)], [record(KEY, 2, 0, 4, [])]], 1),
    ("negative depths compare as numbers", [[entry(-1, "L", 1)], [entry(-7, "L", 2)]], 1),
    ("three files: the deepest anywhere", [[entry(2, "E", 1)], [entry(9, "L", 2)], [entry(5, "E", 3)]], 2),
    # Within one file the last record of a key is its entry, as a load sees it.
    ("a file's last duplicate is its entry", [[entry(5, "E", 1)], [entry(7, "E", 2), entry(3, "E", 3)]], 1),
    ("a file's last duplicate is its entry, deeper", [[entry(5, "E", 1)], [entry(3, "E", 2), entry(7, "E", 3)]], 3),
    ("duplicates in the first file", [[entry(9, "E", 1), entry(1, "E", 2)], [entry(4, "L", 3)]], 3),
    ("one file, duplicates", [[entry(1, "E", 1), entry(8, "L", 2), entry(2, "U", 3)]], 3),
]


@pytest.mark.parametrize("name, files, winner", RULE_CASES, ids=[c[0] for c in RULE_CASES])
def test_merge_rule(tmp_path, name, files, winner):
    paths = []
    for i, records in enumerate(files):
        data = sample(1, 0)
        data.records = [record(100 + i, 0.0, "E", 1, [])] + records  # a key of its own in each file
        paths.append(write(tmp_path / f"{i}.bin", data))
    done = merge(paths, tmp_path / "out.bin")
    merged = aidata.read(tmp_path / "out.bin").table()
    assert set(merged) == {KEY} | {100 + i for i in range(len(files))}
    assert struct.unpack("<d", merged[KEY][0])[0] == winner
    assert done.records_out == len(merged)


def expected_merge(inputs: list[aidata.AIData]) -> dict:
    """The rule written out plainly: each file's entries as a load sees them,
    then file by file the deeper, at equal depth exact over a bound, else the later."""
    result: dict = {}
    for data in inputs:
        for key, (bits, flag, depth, moves) in data.table().items():
            old = result.get(key)
            if old is None or depth > old[2] or (depth == old[2] and not (old[1] == ord("E") != flag)):
                result[key] = (bits, flag, depth, moves)
    return result


def test_merge_of_random_files_holds_every_key_with_its_rule_entry(tmp_path):
    base = sample(4, 3000, depths=range(4))
    inputs = []
    for i in range(3):
        data = sample(4, 0)
        shared = sample(40 + i, 1000, depths=range(4)).records  # fresh entries
        for r, s in zip(shared, base.records[i * 700 : i * 700 + 1000]):
            r.key = s.key  # overlapping key ranges between neighbours
        data.records = shared + sample(50 + i, 500).records
        inputs.append(data)
        write(tmp_path / f"{i}.bin", data)
    merge([tmp_path / f"{i}.bin" for i in range(3)], tmp_path / "out.bin")
    out = aidata.read(tmp_path / "out.bin")
    assert out.header()[:COUNT_OFFSET] == inputs[0].header()[:COUNT_OFFSET]
    assert len(out.records) == len(out.table())  # each key once
    assert out.table() == expected_merge(inputs)


def test_merge_of_engine_files_loads_and_keeps_the_deeper_searches(tmp_path):
    shallow, deep = engine_files(tmp_path, [3, 5])
    merge([deep, shallow], tmp_path / "out.bin")
    out = aidata.read(tmp_path / "out.bin").table()
    expected = expected_merge([aidata.read(deep), aidata.read(shallow)])
    assert out == expected
    assert set(out) == set(aidata.read(deep).table()) | set(aidata.read(shallow).table())
    _flipcore.init(str(tmp_path / "no such file"))  # an empty table
    _flipcore.init(str(tmp_path / "out.bin"))
    _flipcore.save(str(tmp_path / "again.bin"))
    assert aidata.read(tmp_path / "again.bin").table() == out


def test_files_with_other_keys_are_refused_by_name(tmp_path):
    a = write(tmp_path / "a.bin", sample(1, 5))
    b = write(tmp_path / "b.bin", sample(1, 9))
    c = write(tmp_path / "c.bin", sample(2, 5))
    d = write(tmp_path / "d.bin", sample(3, 5))
    with pytest.raises(AiDataKeysDiffer) as refused:
        merge([a, b, c, d], tmp_path / "out.bin")
    assert refused.value.paths == [str(c), str(d)]
    assert str(c) in str(refused.value) and str(d) in str(refused.value) and str(a) in str(refused.value)
    assert not (tmp_path / "out.bin").exists()


@pytest.mark.parametrize("bad", [b"FLPCR\x00" + bytes(100), b"hello", None], ids=["cut header", "text", "cut record"])
def test_an_input_that_is_not_intact_is_refused(tmp_path, bad):
    a = write(tmp_path / "a.bin", sample(1, 5))
    b = write(tmp_path / "b.bin", bad if bad is not None else sample(1, 5).encode()[:-2])
    with pytest.raises(AiDataError, match="b.bin"):
        merge([a, b], tmp_path / "out.bin")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.bin", "b.bin"]


def test_merge_into_one_of_its_inputs(tmp_path):
    a = write(tmp_path / "a.bin", sample(1, 50))
    data_b = sample(1, 0)
    data_b.records = sample(9, 30).records
    b = write(tmp_path / "b.bin", data_b)
    expected = expected_merge([aidata.read(a), data_b])
    merge([a, b], a)
    assert aidata.read(a).table() == expected
    assert inspect(a).records == 80


def test_merge_of_files_large_enough_to_be_split_among_threads(tmp_path):
    # 2 x 100,000 records: more than one key partition, so several threads
    # pick winners and share the bitmaps' words.
    first = sample(30, 100_000, depths=range(4))
    second = sample(30, 0)
    second.records = sample(31, 100_000, depths=range(4)).records
    for mine, theirs in zip(second.records[::2], first.records[::3]):
        mine.key = theirs.key
    paths = [write(tmp_path / "1.bin", first), write(tmp_path / "2.bin", second)]
    merge(paths, tmp_path / "out.bin")
    out = aidata.read(tmp_path / "out.bin")
    table = out.table()
    assert len(out.records) == len(table)
    assert table == expected_merge([first, second])
    # Each file's winners went to their own part of the output: no gap, no overlap, no tail.
    assert (tmp_path / "out.bin").stat().st_size == len(out.encode())
    firsts = first.table()
    from_first = [r.key in firsts and table[r.key] == firsts[r.key] for r in out.records]
    assert from_first == sorted(from_first, reverse=True)  # the first file's part comes first


def expected_merge_bytes(inputs: list[aidata.AIData]) -> bytes:
    """The merged file byte for byte: each file's entry of a key is its last
    record of it; the rule picks among files; the winning records follow the
    header file by file, each file's in its own order."""
    winner: dict = {}
    for f, data in enumerate(inputs):
        last = {r.key: (f, i, r) for i, r in enumerate(data.records)}
        for key, candidate in last.items():
            old = winner.get(key)
            deeper = old is not None and candidate[2].depth > old[2].depth
            equal = old is not None and candidate[2].depth == old[2].depth
            if old is None or deeper or (equal and not (old[2].flag == ord("E") != candidate[2].flag)):
                winner[key] = candidate
    chosen = sorted(winner.values(), key=lambda c: (c[0], c[1]))
    return inputs[0].header(len(chosen)) + b"".join(c[2].encode() for c in chosen)


def test_merge_of_many_duplicates_across_files_is_exact_to_the_byte(tmp_path):
    # Five files of 60,000 records drawn from 20,000 keys: nearly every key is
    # in several files and several times within a file, over several key
    # partitions shared among threads. The output does not depend on how the
    # keys were hashed (a fresh hash for each merge), so two merges agree too.
    pool = [r.key for r in sample(60, 20_000).records]
    inputs = []
    for i in range(5):
        data = sample(60, 0)
        data.records = sample(61 + i, 60_000, depths=range(3)).records
        rng = random.Random(i)
        for r in data.records:
            r.key = rng.choice(pool)
        inputs.append(data)
        write(tmp_path / f"{i}.bin", data)
    paths = [tmp_path / f"{i}.bin" for i in range(5)]
    expected = expected_merge_bytes(inputs)
    for out in ("out1.bin", "out2.bin"):
        done = merge(paths, tmp_path / out)
        assert (tmp_path / out).read_bytes() == expected
        assert done.records_out == len({r.key for data in inputs for r in data.records})
