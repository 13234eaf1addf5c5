"""AI data files made to hurt: keys chosen to collide in the table's index,
sparse files whose apparent size is far beyond their bytes, loads and saves cut
short by Ctrl-C, and searches asked for depths beyond any board.

Figures that depend on the process (resident memory, interruption) are taken in
child processes; timings are only ever compared with a normal file's, measured
in the same test."""

from __future__ import annotations

import json
import math
import os
import random
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import _flipcore
import aidata
import reference as ref
from flipcore.aidata.layout import HEADER_BYTES, RECORD_HEAD

# The tests' shared helpers, which child processes import too.
HERE = Path(__file__).resolve().parents[1]
MB = 1 << 20
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")

# ------------------------------------------------------- keys that collide

# The MurmurHash3 finaliser, the table's index hash before it was keyed.
C1, C2 = 0xFF51AFD7ED558CCD, 0xC4CEB9FE1A85EC53
M64 = (1 << 64) - 1


def finaliser(k: int) -> int:
    k ^= k >> 33
    k = (k * C1) & M64
    k ^= k >> 33
    k = (k * C2) & M64
    return k ^ (k >> 33)


def unfinaliser(h: int) -> int:
    """The key that the finaliser maps to h (x ^= x >> 33 is its own inverse)."""
    k = h ^ (h >> 33)
    k = (k * pow(C2, -1, 1 << 64)) & M64
    k ^= k >> 33
    k = (k * pow(C1, -1, 1 << 64)) & M64
    return k ^ (k >> 33)


def colliding_keys(count: int) -> list[int]:
    """Keys whose unkeyed hashes are 1..count: the top bits, which pick the home
    slot in an index of any size, are zero for all, so they form one probe run."""
    keys = [unfinaliser(h) for h in range(1, count + 1)]
    assert all(finaliser(k) == h for h, k in zip(range(1, 100), keys))
    return keys


def file_with_keys(path: Path, keys: list[int]) -> str:
    data = aidata.keys_from_seed(3)
    data.records = [aidata.record(k, 1.0, "E", 2, [(2, 3)]) for k in keys]
    path.write_bytes(data.encode())
    return str(path)


def best_load_time(path: str, missing: str, runs: int) -> float:
    best = math.inf
    for _ in range(runs):
        _flipcore.init(missing)  # fresh keys, empty table
        start = time.perf_counter()
        _flipcore.init(path)
        best = min(best, time.perf_counter() - start)
    return best


def test_keys_crafted_to_collide_load_as_fast_as_random_ones(tmp_path):
    count = 30_000  # the unkeyed index took about a second for this many
    crafted = file_with_keys(tmp_path / "crafted.ai", colliding_keys(count))
    rng = random.Random(1)
    normal = file_with_keys(tmp_path / "normal.ai", [rng.getrandbits(64) for _ in range(count)])
    missing = str(tmp_path / "missing")
    times = {"crafted": math.inf, "normal": math.inf}
    for _ in range(3):  # interleaved, best of all: robust against a busy machine
        times["crafted"] = min(times["crafted"], best_load_time(crafted, missing, 2))
        times["normal"] = min(times["normal"], best_load_time(normal, missing, 2))
    ratio = times["crafted"] / times["normal"]
    print(f"\ncrafted keys: {count} records load in {times['crafted'] * 1e3:.2f} ms, "
          f"random keys in {times['normal'] * 1e3:.2f} ms (ratio {ratio:.2f})")
    _flipcore.init(missing)
    _flipcore.init(crafted)
    saved = tmp_path / "saved.ai"
    _flipcore.save(str(saved))
    assert sorted(r.key for r in aidata.read(saved).records) == sorted(colliding_keys(count))
    assert ratio < 5


# --------------------------------------------------------------- children


def run_child(body: str, *args: str, timeout: float = 120) -> dict:
    """Runs body in a new interpreter; it prints one JSON object last."""
    prelude = textwrap.dedent(
        f"""
        import json, sys
        sys.path.insert(0, {str(HERE)!r})

        def high_water_mb():
            for line in open("/proc/self/status"):
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(body), *args],
        capture_output=True, text=True, timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def sparse_file(path: Path, apparent: int, count: int | None) -> aidata.AIData:
    """One real record, then a hole up to `apparent` bytes: the hole reads as
    records of zeros (key 0, no moves). `count` None: exactly as many records as
    the apparent size holds, so that the file is valid."""
    data = aidata.keys_from_seed(17)
    first = aidata.record(12345, 2.5, "E", 4, [(1, 2)])
    records = 1 + (apparent - HEADER_BYTES - len(first.encode())) // RECORD_HEAD.size
    with open(path, "wb") as f:
        f.write(data.header(count=records if count is None else count) + first.encode())
        f.truncate(HEADER_BYTES + len(first.encode()) + RECORD_HEAD.size * (records - 1))
    data.records = [first]
    return data


LOAD_SPARSE = """
    import _flipcore, aidata
    _flipcore.init(sys.argv[1] + ".missing")
    before = high_water_mb()
    _flipcore.init(sys.argv[1])
    grown = high_water_mb() - before
    _flipcore.save(sys.argv[1] + ".saved")
    saved = aidata.read(sys.argv[1] + ".saved")
    print(json.dumps({"grown_mb": grown, "k1": saved.k1,
                      "records": sorted((r.key, r.depth) for r in saved.records)}))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="resident memory means nothing under AddressSanitizer")
@pytest.mark.parametrize(
    "count, loads",
    [(None, True), (2**32 - 1, False)],
    ids=["valid-count-of-zero-records", "impossible-count"],
)
def test_sparse_file_costs_memory_for_its_records_not_its_size(tmp_path, count, loads):
    # 512 MB apparent, one block on disk: the old reservation took 200 MB.
    path = tmp_path / "sparse.ai"
    data = sparse_file(path, 512 * MB, count)
    assert path.stat().st_blocks * 512 < MB
    out = run_child(LOAD_SPARSE, str(path))
    print(f"\nsparse {path.stat().st_size >> 20} MB file ({'valid' if loads else 'bad count'}): "
          f"peak resident set grew {out['grown_mb']:.1f} MB during init")
    if loads:
        assert out["k1"] == data.k1
        assert out["records"] == [[0, 0], [12345, 4]]
    else:
        assert out["k1"] != data.k1 and out["records"] == []
    assert out["grown_mb"] < 48


# ----------------------------------------------------------- interruption


def start_child(body: str, *args: str) -> subprocess.Popen[str]:
    prelude = f"import json, sys\nsys.path.insert(0, {str(HERE)!r})\n"
    return subprocess.Popen(
        [sys.executable, "-c", prelude + textwrap.dedent(body), *args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


def interrupt_when(child: subprocess.Popen[str], ready, timeout: float = 60) -> dict:
    """Waits for the child's "started" line and then for ready(), sends SIGINT,
    and returns the child's final JSON line."""
    try:
        assert child.stdout is not None and child.stdout.readline().strip() == "started"
        deadline = time.monotonic() + timeout
        while not ready():
            assert child.poll() is None and time.monotonic() < deadline, "never got ready"
            time.sleep(0.0005)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


INTERRUPTED_INIT = """
    import time, _flipcore, aidata
    _flipcore.init(sys.argv[1] + ".missing")
    print("started", flush=True)
    try:
        _flipcore.init(sys.argv[1])
        outcome = "completed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    _flipcore.save(sys.argv[1] + ".saved")
    saved = aidata.read(sys.argv[1] + ".saved")
    print(json.dumps({"outcome": outcome, "k1": saved.k1,
                      "records": sorted((r.key, r.depth) for r in saved.records)}))
"""


def test_ctrl_c_stops_init_and_keeps_what_it_read(tmp_path):
    # 8 GB of holes: reading them as records takes far longer than the signal.
    path = tmp_path / "sparse.ai"
    data = sparse_file(path, 8 << 30, None)
    child = start_child(INTERRUPTED_INIT, str(path))
    started = time.monotonic()
    out = interrupt_when(child, lambda: time.monotonic() - started > 0.3)
    assert out["outcome"] == "interrupted"
    # Like running out of memory: the file's keys and the records read so far stay.
    assert out["k1"] == data.k1
    assert out["records"] == [[0, 0], [12345, 4]]


INTERRUPTED_SAVE = """
    import _flipcore
    _flipcore.init(sys.argv[1])
    print("started", flush=True)
    try:
        _flipcore.save(sys.argv[2])
        outcome = "completed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    _flipcore.save(sys.argv[2] + ".after")  # the module still works
    print(json.dumps({"outcome": outcome}))
"""


@pytest.fixture(scope="module")
def large_file(tmp_path_factory) -> Path:
    """About 150 MB: 64 moves a record, so a save takes a good while."""
    data = aidata.keys_from_seed(23)
    tail = aidata.record(0, 0.5, "E", 3, [(c, r) for r in range(8) for c in range(8)]).encode()[8:]
    count = (150 * MB) // len(tail)
    path = tmp_path_factory.mktemp("large") / "large.ai"
    path.write_bytes(data.header(count=count) + b"".join(struct.pack("<Q", k) + tail for k in range(count)))
    return path


def test_ctrl_c_stops_save_and_leaves_the_old_file(tmp_path, large_file):
    target = tmp_path / "ai.bin"
    old = os.urandom(5000)
    # The signal goes out once the temporary file exists; a save that still
    # outran it (a stalled test process) is tried again, a few times at most.
    for _ in range(3):
        target.write_bytes(old)
        child = start_child(INTERRUPTED_SAVE, str(large_file), str(target))
        out = interrupt_when(child, lambda: any(".tmp-" in n for n in os.listdir(tmp_path)))
        if out["outcome"] == "interrupted":
            break
    assert out["outcome"] == "interrupted"
    assert target.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["ai.bin", "ai.bin.after"]


HANDLER_EMPTIES_THE_TABLE = """
    import errno, signal, _flipcore
    _flipcore.init(sys.argv[1])
    # A signal handler runs inside the save's poll and empties the table under it.
    signal.signal(signal.SIGALRM, lambda *_: _flipcore.init(sys.argv[1] + ".missing"))
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    try:
        _flipcore.save(sys.argv[2])
        outcome = "completed"
    except OSError as e:
        outcome = errno.errorcode[e.errno]
    print(json.dumps({"outcome": outcome}))
"""


def test_a_table_changed_by_a_signal_handler_during_save_fails_it_cleanly(tmp_path, large_file):
    # The save must neither read freed entries (the sanitized run would say so)
    # nor write a file whose count does not match its records.
    target = tmp_path / "ai.bin"
    old = os.urandom(3000)
    target.write_bytes(old)
    out = run_child(HANDLER_EMPTIES_THE_TABLE, str(large_file), str(target))
    assert out["outcome"] == "EBUSY"
    assert target.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["ai.bin"]


WAIT_ON_FIFO = """
    import os, _flipcore, aidata
    fifo, saved = sys.argv[1], sys.argv[2]
    _flipcore.init(saved)
    print("started", flush=True)
    try:
        getattr(_flipcore, sys.argv[3])(fifo)  # waits for a peer that never comes
        outcome = "completed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    _flipcore.save(saved + ".after")
    print(json.dumps({"outcome": outcome, "k1": aidata.read(saved + ".after").k1}))
"""


@pytest.mark.parametrize("call", ["init", "save"])
def test_ctrl_c_ends_a_wait_for_a_fifo_and_changes_nothing(tmp_path, call):
    # Opening a FIFO waits for the other end; the wait must not outlast Ctrl-C,
    # and neither the keys nor the FIFO may change.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    saved = tmp_path / "keys.ai"
    data = aidata.keys_from_seed(29)
    saved.write_bytes(data.encode())
    child = start_child(WAIT_ON_FIFO, str(fifo), str(saved), call)
    started = time.monotonic()
    out = interrupt_when(child, lambda: time.monotonic() - started > 0.3)
    assert out == {"outcome": "interrupted", "k1": data.k1}
    assert stat.S_ISFIFO(fifo.lstat().st_mode)


# ------------------------------------------------- depths beyond any board


def endgame(empties: int, seed: int) -> tuple[list[list[int]], int]:
    """A position of a random game with `empties` empty squares and a move."""
    rng = random.Random(seed)
    while True:
        board, side = ref.start_board(), 1
        while board.count(0) > empties:
            moves = ref.legal_moves(board, side)
            if moves:
                move = rng.choice(moves)
                ref.apply_move(board, side, move, ref.collect_flips(board, side, *move))
            elif not ref.legal_moves(board, ref.opponent_of(side)):
                break
            side = ref.opponent_of(side)
        if board.count(0) == empties and ref.legal_moves(board, side):
            return ref.rows_from_board(board), side


DEEP_SEARCH = """
    import os, struct, _flipcore
    from flipcore.aidata.layout import HEADER_BYTES, header_count
    board, side, depth = json.loads(sys.argv[1])
    _flipcore.init(sys.argv[2] + ".missing")
    before = high_water_mb()
    result = _flipcore.minimax_moves(board, side, depth, float("-inf"), float("inf"))
    grown = high_water_mb() - before
    # Answered by the root's entry only if it holds the depth asked for.
    again = _flipcore.minimax_moves(board, side, depth, 0.0, 0.0)
    _flipcore.save(sys.argv[2])
    with open(sys.argv[2], "rb") as f:
        entries = header_count(f.read(HEADER_BYTES))
    print(json.dumps({"grown_mb": grown, "result": result, "again": again, "entries": entries,
                      "bytes": os.path.getsize(sys.argv[2])}))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="resident memory means nothing under AddressSanitizer")
def test_an_entry_costs_the_same_memory_at_any_depth(tmp_path):
    board, side = endgame(15, seed=2)
    runs = {}
    for depth in (15, 40000, 2**31 - 1):
        runs[depth] = run_child(DEEP_SEARCH, json.dumps([board, side, depth]), str(tmp_path / f"{depth}.ai"))
    print("\ndeep searches: " + ", ".join(
        f"depth {d}: {r['entries']} entries, peak resident set +{r['grown_mb']:.1f} MB" for d, r in runs.items()))
    shallow = runs[15]
    assert shallow["entries"] > 200_000
    for run in runs.values():
        assert run["result"] == run["again"] == shallow["result"]
        assert (run["entries"], run["bytes"]) == (shallow["entries"], shallow["bytes"])
        assert run["grown_mb"] < shallow["grown_mb"] * 1.15 + 2
