"""The AI data file as init and save see it: layout, round trips, the reader's
checks, fallbacks, and what a failed save leaves behind.

The engine's key set and table are module-wide, so every test observes them the
only way Python can: save to a file and parse it with the aidata helpers."""

from __future__ import annotations

import errno
import math
import os
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import _flipcore
import aidata
from aidata import AIData, Record, keys_from_seed, record
from flipcore.aidata import layout
from flipcore.aidata.layout import COUNT_OFFSET, HEADER_BYTES, MOVE_COUNT_OFFSET, RECORD_HEAD

# The tests' shared helpers, which child processes import too.
HERE = Path(__file__).resolve().parents[1]
INF = math.inf

START = [[0] * 8 for _ in range(8)]
START[3][3] = START[4][4] = 2
START[3][4] = START[4][3] = 1


def bits(value_bits: int) -> bytes:
    return struct.pack("<Q", value_bits)


def keys_of(data: AIData):
    return (tuple(data.z1), tuple(data.z2), data.k1, data.k2)


def records_sorted(data: AIData):
    return sorted((r.key, r.value_bits, r.flag, r.depth, r.moves) for r in data.records)


@pytest.fixture
def files(tmp_path):
    """Writes byte strings to fresh files and saves the engine's state to others."""

    class Files:
        n = 0

        def write(self, data: bytes) -> str:
            self.n += 1
            path = tmp_path / f"in{self.n}.bin"
            path.write_bytes(data)
            return str(path)

        def saved_bytes(self) -> bytes:
            self.n += 1
            path = tmp_path / f"out{self.n}.bin"
            _flipcore.save(str(path))
            return path.read_bytes()

        def saved(self) -> AIData:
            return aidata.parse(self.saved_bytes())

        def load(self, data: bytes) -> None:
            _flipcore.init(self.write(data))

    return Files()


@pytest.fixture
def fresh(tmp_path):
    """Fresh keys and an empty table, through init's fallback."""
    _flipcore.init(str(tmp_path / "no such file"))


def run_python(code: str, *args: str) -> str:
    """Runs code in a new interpreter (a fresh import of the module); returns stdout."""
    prelude = f"import sys; sys.path.insert(0, {str(HERE)!r})\n"
    proc = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# --------------------------------------------------------------- the layout


def test_empty_table_is_a_bare_header_whose_keys_load_back(fresh, files):
    # The offsets are spelled out here, apart from the layout module, so that a
    # mistake made there and copied everywhere still shows.
    first = files.saved_bytes()
    assert len(first) == 1062
    assert first[:6] == b"FLPCR\x00"
    assert first[6:18] == bytes.fromhex("00000000 01000000 03000000")
    assert first[1058:] == b"\x00\x00\x00\x00"
    fresh_keys = keys_of(aidata.parse(first))
    assert all(fresh_keys[0]) and all(fresh_keys[1]) and fresh_keys[2] and fresh_keys[3]

    path = files.write(first)
    _flipcore.init(path + ".missing")  # other keys
    assert keys_of(files.saved()) != fresh_keys
    _flipcore.init(path)
    assert files.saved_bytes() == first


def test_layout_module_reads_and_builds_what_the_engine_saves(fresh, files, tmp_path):
    data = keys_from_seed(8)
    data.records = [record(5, 1.0, "L", 2, [(1, 1)] * n) for n in (0, 3)]
    data.records[1].key = 6
    files.load(data.encode())
    out = files.saved_bytes()
    assert layout.header_count(out) == 2
    assert layout.encode_header(out[layout.KEYS_OFFSET : layout.COUNT_OFFSET], 2) == out[:HEADER_BYTES]
    assert len(out) == HEADER_BYTES + layout.record_bytes(0) + layout.record_bytes(3)
    with pytest.raises(ValueError):
        layout.encode_header(bytes(layout.KEYS.size - 1), 0)
    _flipcore.init(str(tmp_path / "no such file"))  # leave the table empty, as found


def test_one_entry_is_the_documented_1103_bytes(files):
    data = keys_from_seed(7)
    data.records = [record(1, 0.5, "E", 3, [(2, 3), (4, 5)])]
    files.load(data.encode())
    out = files.saved_bytes()
    assert len(out) == 1103
    assert out[:1062] == data.header()
    assert out[1058:1062] == b"\x01\x00\x00\x00"
    assert out[1062:] == bytes.fromhex(
        "0100000000000000 000000000000E03F 45 03000000 02000000"
        " 02000000 03000000 04000000 05000000"
    )


# Entries whose fields sit at the limits of what an entry can hold: long move
# lists, values that are not numbers, flag bytes and depths no search makes, and
# moves off the board, each near the point where an entry's storage changes.
ODD_RECORDS = [
    Record(0, bits(0x7FF8000000000123), ord("E"), 3, [(2, 3)]),  # quiet NaN with payload
    Record(2, bits(0x7FF0000000000001), ord("L"), 1, []),  # signalling NaN
    Record(3, bits(0xFFF80000DEADBEEF), ord("U"), 2, [(0, 0)]),  # negative NaN
    record(4, INF, 0, 0, [(7, 7)]),
    record(5, -INF, 0xFF, -1, []),
    record(6, -0.0, ord("e"), -(2**31), [(1, 2), (3, 4), (5, 6), (7, 0)]),
    record(7, 5e-324, ord("?"), 2**31 - 1, [(1, 2), (3, 4), (5, 6), (7, 0), (0, 7)]),
    record(8, 1.5, ord("E"), 32767, [(0, 1)]),
    record(9, 2.5, ord("E"), 32768, [(0, 1)]),
    record(10, 3.5, ord("E"), -32768, [(0, 1)]),
    record(11, 4.5, ord("E"), -32769, [(0, 1)]),
    record(12, 1.0, ord("E"), 1, [(8, 0)]),
    record(13, 1.0, ord("E"), 1, [(0, -1)]),
    record(14, 1.0, ord("E"), 1, [(2**31 - 1, -(2**31)), (3, 3)]),
    record(15, 1.0, ord("E"), 1, [(3, 3), (3, 3), (3, 3), (-8, 8)]),
    record(16, 1.0, ord("E"), 1, [(c, r) for r in range(8) for c in range(8)]),
    record(17, 1.0, ord("E"), 1, [(c - 3, 10 - r) for r in range(8) for c in range(8)]),
    record(2**64 - 1, 1e308, ord("L"), 5, [(6, 6)] * 33),
]


def test_entries_round_trip_bit_for_bit(fresh, files):
    data = keys_from_seed(11)
    data.records = ODD_RECORDS
    files.load(data.encode())
    first = files.saved_bytes()
    assert first[:HEADER_BYTES] == data.header()
    assert records_sorted(aidata.parse(first)) == records_sorted(data)
    assert len(first) == len(data.encode())

    # Again from the engine's own file, after a fallback emptied the table.
    path = files.write(first)
    _flipcore.init(path + ".missing")
    _flipcore.init(path)
    again = files.saved_bytes()
    assert again[:HEADER_BYTES] == first[:HEADER_BYTES]
    assert records_sorted(aidata.parse(again)) == records_sorted(data)


def test_a_loaded_root_entry_answers_the_search(fresh, files):
    # The file's keys are the live keys: the root's key formed from them finds the
    # file's entry, whose value and moves come back as they are stored.
    data = keys_from_seed(3)
    root = data.k1 ^ data.z1[3 * 8 + 4] ^ data.z1[4 * 8 + 3] ^ data.z2[3 * 8 + 3] ^ data.z2[4 * 8 + 4]
    data.records = [record(root, 123.25, "E", 9, [(9, -1), (7, 7)])]
    files.load(data.encode())
    assert _flipcore.minimax_moves(START, 1, 3, -INF, INF) == {"moves": [(9, -1), (7, 7)], "val": 123.25}
    assert records_sorted(files.saved()) == records_sorted(data)


# ---------------------------------------------------------- the reader's checks


def base_file() -> AIData:
    data = keys_from_seed(21)
    data.records = [record(100, 1.25, "E", 2, [(2, 3), (4, 5)]), record(101, -2.0, "U", 1, [])]
    return data


def valid() -> bytes:
    return base_file().encode()


def with_bytes(data: bytes, offset: int, new: bytes) -> bytes:
    return data[:offset] + new + data[offset + len(new) :]


def with_move_count(n: int) -> bytes:
    data = base_file()
    moves = [(i % 8, i // 8) for i in range(min(max(n, 0), 65))]
    raw = data.header(count=1) + Record(100, bits(0), ord("E"), 1, moves).encode()
    return with_bytes(raw, HEADER_BYTES + MOVE_COUNT_OFFSET, struct.pack("<i", n))


FIRST = HEADER_BYTES  # the first record; 41 bytes long (two moves), the second 25
REFUSED = [
    ("empty file", b""),
    ("inside the magic", valid()[:3]),
    ("after the letters", valid()[:5]),
    ("after the magic", valid()[:6]),
    ("inside the format words", valid()[:11]),
    ("after the format words", valid()[:18]),
    ("after Z1", valid()[:530]),
    ("inside Z2", valid()[:1000]),
    ("after Z2", valid()[:1042]),
    ("after K1", valid()[:1050]),
    ("after K2", valid()[:COUNT_OFFSET]),
    ("inside the count", valid()[: HEADER_BYTES - 1]),
    ("count but no record", valid()[:FIRST]),
    ("after the key", valid()[: FIRST + 8]),
    ("after the value", valid()[: FIRST + 16]),
    ("after the flag", valid()[: FIRST + 17]),
    ("after the depth", valid()[: FIRST + MOVE_COUNT_OFFSET]),
    ("before the moves", valid()[: FIRST + RECORD_HEAD.size]),
    ("inside a move", valid()[: FIRST + 29]),
    ("after one move of two", valid()[: FIRST + 33]),
    ("one byte short of a record", valid()[: FIRST + 40]),
    ("count beyond the records", valid()[: FIRST + 41]),
    ("last record one byte short", valid()[:-1]),
    ("count 3 of 2 records", with_bytes(valid(), COUNT_OFFSET, struct.pack("<I", 3))),
    ("count 2**31 of 2 records", with_bytes(valid(), COUNT_OFFSET, struct.pack("<I", 2**31))),
    ("count 2**32-1 of 2 records", with_bytes(valid(), COUNT_OFFSET, struct.pack("<I", 2**32 - 1))),
    ("lower-case magic", with_bytes(valid(), 0, b"flpcr")),
    ("last letter wrong", with_bytes(valid(), 4, b"Q")),
    ("magic one byte late", b"\x00" + valid()),
    ("format 0 1 2", with_bytes(valid(), 6, struct.pack("<iii", 0, 1, 2))),
    ("format 1 0 3", with_bytes(valid(), 6, struct.pack("<iii", 1, 0, 3))),
    ("format 3 1 0", with_bytes(valid(), 6, struct.pack("<iii", 3, 1, 0))),
    ("format 0 1 259", with_bytes(valid(), 6, struct.pack("<iii", 0, 1, 259))),
    ("format -1 1 3", with_bytes(valid(), 6, struct.pack("<iii", -1, 1, 3))),
    ("move count 65", with_move_count(65)),
    ("move count -1", with_move_count(-1)),
    ("move count 2**31-1", with_move_count(2**31 - 1)),
    ("move count -2**31", with_move_count(-(2**31))),
]


@pytest.fixture
def busy_table(fresh, files):
    """Keys from a file and a table with the file's entry and a search's."""
    data = keys_from_seed(5)
    data.records = [record(999, 9.0, "E", 9, [(1, 1)])]
    files.load(data.encode())
    _flipcore.minimax_moves(START, 1, 2, -INF, INF)
    before = files.saved()
    assert len(before.records) == 6
    return before


@pytest.mark.parametrize("content", [c for _, c in REFUSED], ids=[n for n, _ in REFUSED])
def test_refused_file_leaves_fresh_keys_and_an_empty_table(busy_table, files, content):
    files.load(content)
    after = files.saved()
    assert after.records == []
    assert keys_of(after) != keys_of(busy_table)
    assert keys_of(after) != keys_of(base_file())  # nothing kept of a partial read


@pytest.mark.parametrize("where", ["missing", "directory", "empty path"])
def test_unreadable_path_falls_back(busy_table, files, tmp_path, where):
    path = {"missing": str(tmp_path / "absent"), "directory": str(tmp_path), "empty path": ""}[where]
    _flipcore.init(path)
    after = files.saved()
    assert after.records == []
    assert keys_of(after) != keys_of(busy_table)


def test_fallbacks_draw_different_keys(files, tmp_path):
    missing = str(tmp_path / "absent")
    _flipcore.init(missing)
    first = keys_of(files.saved())
    _flipcore.init(missing)
    second = keys_of(files.saved())
    assert first != second
    assert len(set(first[0] + first[1])) == 128  # a real key set, not a constant


def move_count_64() -> tuple[bytes, list[Record]]:
    raw = with_move_count(64)
    return raw, aidata.parse(raw).records


ACCEPTED = [
    # name, file, the records the table then holds
    ("sixth byte not zero", with_bytes(valid(), 5, b"\xa5"), base_file().records),
    ("sixth byte 'R'", with_bytes(valid(), 5, b"R"), base_file().records),
    ("trailing bytes", valid() + b"\x01" * 30, base_file().records),
    ("trailing record", valid() + record(102, 0.0, "E", 1).encode(), base_file().records),
    ("count 1 of 2 records", with_bytes(valid(), COUNT_OFFSET, struct.pack("<I", 1)), base_file().records[:1]),
    ("count 0 of 2 records", with_bytes(valid(), COUNT_OFFSET, struct.pack("<I", 0)), []),
    ("move count 64", *move_count_64()),
]


@pytest.mark.parametrize(
    "content, expected", [(c, e) for _, c, e in ACCEPTED], ids=[n for n, _, _ in ACCEPTED]
)
def test_accepted_file_loads_its_keys_and_records(fresh, files, content, expected):
    files.load(content)
    after = files.saved()
    assert keys_of(after) == keys_of(base_file())
    assert records_sorted(after) == records_sorted(AIData([], [], 0, 0, expected))


# The inline and spilled forms of an entry (see the table's layout): replacing one
# form with the other must not leave anything of the first behind.
SHORT = [(1, 2)]
LONG = [(c, 7) for c in range(8)]
OFF = [(8, 8)]


@pytest.mark.parametrize(
    "first, last",
    [
        (record(50, 1.0, "E", 1, SHORT), record(50, 2.0, "L", 2, [(3, 4), (5, 6)])),
        (record(50, 1.0, "E", 1, SHORT), record(50, 2.0, "U", 2, LONG)),
        (record(50, 1.0, "E", 1, LONG), record(50, 2.0, "U", 2, SHORT)),
        (record(50, 1.0, "E", 1, LONG), record(50, 2.0, "U", 2, [])),
        (record(50, 1.0, "E", 1, OFF), record(50, 2.0, "U", 70000, [(1, 1)])),
        (record(50, 1.0, "E", 70000, SHORT), record(50, 2.0, "U", 2, OFF)),
        (record(50, 1.0, "E", 1, LONG), record(50, 2.0, "U", 2, LONG[::-1])),
    ],
    ids=["short-short", "short-long", "long-short", "long-none", "off-deep", "deep-off", "long-long"],
)
def test_duplicate_keys_last_wins(fresh, files, first, last):
    data = keys_from_seed(8)
    others = [record(40, 0.0, "E", 1, LONG), record(60, 0.0, "E", 1, OFF)]
    data.records = [others[0], first, others[1], last]
    files.load(data.encode())
    assert records_sorted(files.saved()) == records_sorted(AIData([], [], 0, 0, [others[0], last, others[1]]))

    # The same replacement, with the second record loaded from a second file.
    data.records = [others[0], first, others[1]]
    files.load(data.encode())
    update = keys_from_seed(9)
    update.records = [last]
    files.load(update.encode())
    after = files.saved()
    assert keys_of(after) == keys_of(update)
    assert records_sorted(after) == records_sorted(AIData([], [], 0, 0, [others[0], last, others[1]]))


def test_loading_over_a_searched_table_keeps_and_replaces(fresh, files):
    _flipcore.minimax_moves(START, 1, 3, -INF, INF)
    searched = files.saved()
    assert len(searched.records) == 17
    replaced = searched.records[4]
    data = keys_from_seed(13)
    data.records = [
        record(replaced.key, 77.0, "L", 12, LONG),
        record(424242, -1.0, "U", 1, SHORT),
    ]
    files.load(data.encode())
    after = files.saved()
    assert keys_of(after) == keys_of(data)
    expected = [r for r in searched.records if r.key != replaced.key] + data.records
    assert records_sorted(after) == records_sorted(AIData([], [], 0, 0, expected))


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="an address-space limit is meaningless under AddressSanitizer",
)
def test_huge_count_without_records_fails_without_reserving_memory(tmp_path):
    # Under an address-space limit far below what 2**32 entries would take, the
    # load fails on its first short read rather than running out of memory.
    empty = keys_from_seed(1)
    files = {}
    for count in (2**32 - 1, 2**31):
        path = tmp_path / f"count{count}.bin"
        path.write_bytes(empty.header(count=count) + record(1, 0.0, "E", 1).encode())
        files[count] = str(path)
    out = run_python(
        """
        import resource, sys
        import _flipcore, aidata
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
        for path in sys.argv[1:]:
            _flipcore.init(path)
            _flipcore.save(path + ".out")
            data = aidata.read(path + ".out")
            print(len(data.records), data.k1 == aidata.keys_from_seed(1).k1)
        """,
        *files.values(),
    )
    assert out.split() == ["0", "False", "0", "False"]


# ------------------------------------------------------------------ paths


@pytest.mark.parametrize("kind", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))])
def test_bytes_and_bytearray_paths_work_like_str(fresh, files, tmp_path, kind):
    data = keys_from_seed(4)
    data.records = [record(1, 0.5, "E", 3, [(2, 3)])]
    source = files.write(data.encode())
    _flipcore.init(kind(source))
    target = tmp_path / "target.bin"
    _flipcore.save(kind(str(target)))
    assert target.read_bytes() == data.encode()


def test_non_utf8_bytes_path(fresh, files, tmp_path):
    name = os.fsencode(str(tmp_path)) + b"/\xff\xfe.bin"
    _flipcore.save(name)
    with open(name, "rb") as f:
        written = f.read()
    assert written == files.saved_bytes()
    with pytest.raises(FileNotFoundError) as caught:
        _flipcore.save(os.fsencode(str(tmp_path)) + b"/\xff/x.bin")
    assert os.fsencode(caught.value.filename) == os.fsencode(str(tmp_path)) + b"/\xff/x.bin"


@pytest.mark.parametrize("kind", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))])
def test_nul_in_a_path_changes_nothing(fresh, files, tmp_path, kind):
    # The part before the NUL names a real file, which a truncated path would reach.
    mine = keys_from_seed(31)
    mine.records = [record(5, 5.0, "E", 5, SHORT)]
    files.load(mine.encode())
    other = keys_from_seed(32)
    other.records = [record(6, 6.0, "E", 6, SHORT)]
    decoy = files.write(other.encode())

    for call in (_flipcore.init, _flipcore.save):
        for path in (decoy + "\x00", decoy + "\x00tail", "\x00" + decoy):
            with pytest.raises(ValueError, match="^embedded null byte$"):
                call(kind(path))
    assert Path(decoy).read_bytes() == other.encode()
    assert files.saved_bytes() == mine.encode()
    assert sorted(os.listdir(tmp_path)) == sorted(f"{p}.bin" for p in ("in1", "in2", f"out{files.n}"))


# ---------------------------------------------------------------- save


def listing(directory: Path) -> list[str]:
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("kind", [str, os.fsencode], ids=["str", "bytes"])
def test_save_into_a_missing_directory_raises_and_creates_nothing(fresh, tmp_path, kind):
    # The error names the path as text, decoded as the file system does, whatever
    # type the path was given in.
    target = kind(str(tmp_path / "absent" / "ai.bin"))
    with pytest.raises(FileNotFoundError) as caught:
        _flipcore.save(target)
    assert caught.value.errno == errno.ENOENT
    assert caught.value.filename == os.fsdecode(target)
    assert listing(tmp_path) == []


def test_save_under_a_regular_file_raises_enotdir(fresh, tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(b"not a directory")
    with pytest.raises(NotADirectoryError) as caught:
        _flipcore.save(str(plain / "ai.bin"))
    assert caught.value.errno == errno.ENOTDIR
    assert caught.value.filename == str(plain / "ai.bin")
    assert plain.read_bytes() == b"not a directory"
    assert listing(tmp_path) == ["plain"]


def test_save_over_a_directory_raises_and_leaves_no_temporary(fresh, tmp_path):
    (tmp_path / "dir").mkdir()
    with pytest.raises(IsADirectoryError) as caught:
        _flipcore.save(str(tmp_path / "dir"))
    assert caught.value.errno == errno.EISDIR
    assert caught.value.filename == str(tmp_path / "dir")
    assert listing(tmp_path) == ["dir"] and listing(tmp_path / "dir") == []


def test_save_to_an_empty_path_raises_and_writes_nothing(fresh, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as caught:
        _flipcore.save("")
    assert caught.value.errno == errno.ENOENT
    assert listing(tmp_path) == []


def test_save_replaces_the_file_and_keeps_its_mode(fresh, files, tmp_path):
    target = tmp_path / "ai.bin"
    target.write_bytes(b"old contents, longer than nothing" * 100)
    target.chmod(0o640)
    _flipcore.save(str(target))
    assert target.read_bytes() == files.saved_bytes()
    assert target.stat().st_mode & 0o7777 == 0o640
    assert [n for n in listing(tmp_path) if not n.startswith("out")] == ["ai.bin"]


def test_save_through_a_symlink_writes_its_target(fresh, files, tmp_path):
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "ai.bin"
    real.write_bytes(b"old")
    link = tmp_path / "link.bin"
    link.symlink_to(Path("real") / "ai.bin")
    _flipcore.save(str(link))
    assert link.is_symlink()
    assert real.read_bytes() == files.saved_bytes()
    assert listing(tmp_path / "real") == ["ai.bin"]


def test_save_through_a_dangling_symlink_creates_its_target(fresh, files, tmp_path):
    # Writing to a link whose target does not exist yet creates the target.
    link = tmp_path / "link.bin"
    link.symlink_to("made.bin")
    _flipcore.save(str(link))
    assert link.is_symlink()
    assert (tmp_path / "made.bin").read_bytes() == files.saved_bytes()


def test_save_to_the_longest_file_name(fresh, files, tmp_path):
    longest = os.pathconf(tmp_path, "PC_NAME_MAX")
    target = tmp_path / ("n" * longest)
    target.write_bytes(b"old")  # a name the file system takes
    _flipcore.save(str(target))
    assert target.read_bytes() == files.saved_bytes()
    assert [n for n in listing(tmp_path) if not n.startswith("out")] == [target.name]


def test_new_file_gets_the_usual_mode(fresh, tmp_path):
    old = os.umask(0o027)
    try:
        _flipcore.save(str(tmp_path / "ai.bin"))
    finally:
        os.umask(old)
    assert (tmp_path / "ai.bin").stat().st_mode & 0o7777 == 0o640


BIG_RECORDS = 4000  # about 2.1 MB of records: more than one write buffer


@pytest.fixture(scope="module")
def big_file(tmp_path_factory) -> Path:
    data = keys_from_seed(40)
    moves = [(c, r) for r in range(8) for c in range(8)]
    data.records = [record(k, float(k), "E", 1, moves) for k in range(BIG_RECORDS)]
    path = tmp_path_factory.mktemp("big") / "big.bin"
    path.write_bytes(data.encode())
    return path


@pytest.mark.parametrize("limit", [1, 1000, 1 << 20, (1 << 20) + 4096])
def test_save_past_the_file_size_limit_keeps_the_old_file(big_file, tmp_path, limit):
    # RLIMIT_FSIZE stands in for a full disk: Python ignores SIGXFSZ, so the write
    # that crosses the limit fails with EFBIG (after a short write, when it straddles).
    target = tmp_path / "ai.bin"
    old = os.urandom(777)
    target.write_bytes(old)
    out = run_python(
        """
        import resource, sys
        import _flipcore
        _flipcore.init(sys.argv[1])
        resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), resource.RLIM_INFINITY))
        try:
            _flipcore.save(sys.argv[2])
        except OSError as e:
            print(type(e).__name__, e.errno, e.filename == sys.argv[2])
        """,
        str(big_file),
        str(target),
        str(limit),
    )
    assert out.split() == ["OSError", str(errno.EFBIG), "True"]
    assert target.read_bytes() == old
    assert listing(tmp_path) == ["ai.bin"]


def test_save_before_init_writes_random_keys(tmp_path):
    code = """
        import sys
        import _flipcore, aidata
        _flipcore.save(sys.argv[1])
        data = aidata.read(sys.argv[1])
        assert data.records == []
        print(len(set(data.z1 + data.z2 + [data.k1, data.k2])), 0 in data.z1 + data.z2 + [data.k1, data.k2])
        _flipcore.init(sys.argv[1])
        _flipcore.save(sys.argv[1] + ".again")
        print(open(sys.argv[1], "rb").read() == open(sys.argv[1] + ".again", "rb").read())
    """
    first, second = tmp_path / "first.bin", tmp_path / "second.bin"
    assert run_python(code, str(first)).split() == ["130", "False", "True"]
    assert run_python(code, str(second)).split() == ["130", "False", "True"]
    assert keys_of(aidata.read(first)) != keys_of(aidata.read(second))


# ----------------------------------------------------- a search, across runs


def test_a_search_resumes_from_its_saved_table_in_a_new_process(fresh, files, tmp_path):
    result = _flipcore.minimax_moves(START, 1, 4, -INF, INF)
    saved = tmp_path / "ai.bin"
    _flipcore.save(str(saved))
    table = aidata.read(saved)
    assert len(table.records) == 71

    out = run_python(
        """
        import struct, sys
        import _flipcore
        start = [[0] * 8 for _ in range(8)]
        start[3][3] = start[4][4] = 2
        start[3][4] = start[4][3] = 1
        _flipcore.init(sys.argv[1])
        _flipcore.save(sys.argv[1] + ".loaded")
        # Deep and shallow calls with any window are answered by the root's entry.
        for depth, alpha, beta in ((4, float("-inf"), float("inf")), (4, 0.0, 0.0), (2, -1.0, 1.0)):
            r = _flipcore.minimax_moves(start, 1, depth, alpha, beta)
            print(struct.pack("<d", r["val"]).hex(), r["moves"])
        _flipcore.save(sys.argv[1] + ".searched")
        """,
        str(saved),
    )
    expected = f"{struct.pack('<d', result['val']).hex()} {result['moves']}"
    assert out.splitlines() == [expected] * 3
    for suffix in (".loaded", ".searched"):
        other = aidata.read(str(saved) + suffix)
        assert keys_of(other) == keys_of(table)
        assert records_sorted(other) == records_sorted(table)
