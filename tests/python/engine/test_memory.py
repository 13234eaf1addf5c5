"""Running out of memory, and not leaking it.

Each check runs in a child process of its own: the exhaustion checks lower the
child's address-space limit before it imports the module, and the leak check
reads the child's resident set from /proc/self/statm. Under a sanitizer (whose
shadow memory needs far more address space than any limit here allows, and whose
quarantine keeps freed memory resident) these checks mean nothing; the sanitized
run looks for leaks with LeakSanitizer instead.
"""

from __future__ import annotations

import json
import math
import os
import random
import subprocess
import sys
import textwrap

import pytest

import aidata
import reference as ref

pytestmark = [
    pytest.mark.memory,
    pytest.mark.skipif(
        "asan" in os.environ.get("LD_PRELOAD", ""), reason="meaningless under AddressSanitizer"
    ),
]

MB = 1 << 20
INF = math.inf

# What every child starts with: memory figures from /proc/self/statm, and a way
# to cap its address space (before the module is imported) and lift the cap.
PRELUDE = textwrap.dedent(
    """
    import json, os, resource, sys
    PAGE = os.sysconf("SC_PAGE_SIZE")

    def statm():
        size, resident = open("/proc/self/statm").read().split()[:2]
        return int(size) * PAGE, int(resident) * PAGE

    def cap_address_space(headroom):
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (statm()[0] + headroom, hard))

    def lift_cap():
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))

    args = json.loads(sys.argv[1])
    INF = float("inf")
    """
)


def run_child(body: str, args: dict, timeout: float = 300) -> dict:
    """Runs PRELUDE + body with args; the child prints one JSON object last."""
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body), json.dumps(args)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


def early_positions(count: int, seed: int) -> list[tuple[list[list[int]], int]]:
    """Distinct positions a few plies from the start, with the side to move."""
    rng = random.Random(seed)
    seen, out = set(), []
    while len(out) < count:
        board, side = ref.start_board(), 1
        for _ in range(rng.randrange(2, 9)):
            moves = ref.legal_moves(board, side)
            if not moves:
                break
            move = rng.choice(moves)
            ref.apply_move(board, side, move, ref.collect_flips(board, side, *move))
            side = ref.opponent_of(side)
        if ref.legal_moves(board, side) and (tuple(board), side) not in seen:
            seen.add((tuple(board), side))
            out.append((ref.rows_from_board(board), side))
    return out


# A position that no game from the start reaches (the centre is empty, and discs
# are never removed), so no entry a search from an early position stored can
# answer any node of its search.
UNREACHABLE = [
    [1, 2, 0, 0, 0, 0, 0, 0],
    [2, 2, 0, 0, 0, 0, 0, 0],
    [0, 2, 1, 0, 0, 0, 0, 0],
    [0, 0, 0, 0, 0, 0, 0, 0],
    [0, 0, 0, 0, 0, 0, 2, 0],
    [0, 0, 0, 0, 0, 1, 2, 0],
    [0, 0, 0, 0, 0, 0, 2, 1],
    [0, 0, 0, 0, 0, 0, 0, 0],
]


def answer_of_fresh_process() -> dict:
    return run_child(
        """
        import _flipcore
        _flipcore.init("/nonexistent/flipcore-ai-data")
        print(json.dumps(_flipcore.minimax_moves(args["board"], 1, 4, -INF, INF)))
        """,
        {"board": UNREACHABLE},
    )


def check_saved_file(path, max_depth: int) -> int:
    """The file parses, and every entry is one the search could have made."""
    data = aidata.read(path)
    keys = [r.key for r in data.records]
    assert len(set(keys)) == len(keys)
    for r in data.records:
        assert chr(r.flag) in "ELU"
        assert 1 <= r.depth <= max_depth
        assert math.isfinite(r.value)
        assert r.moves and all(0 <= c < 8 and 0 <= w < 8 for c, w in r.moves)
    return len(data.records)


SEARCH_UNTIL_FULL = """
    cap_address_space(args["headroom"])
    import _flipcore
    _flipcore.init("/nonexistent/flipcore-ai-data")
    searches = 0
    try:
        for board, side in args["positions"]:
            _flipcore.minimax_moves(board, side, args["depth"], -INF, INF)
            searches += 1
        raised = False
    except MemoryError:
        raised = True
    full = statm()[0]
    lift_cap()
    answer = _flipcore.minimax_moves(args["unreachable"], 1, 4, -INF, INF)
    _flipcore.save(args["path"])
    print(json.dumps({"raised": raised, "searches": searches, "answer": answer,
                      "address_space_mb": full >> 20}))
"""


def test_search_that_outgrows_memory_raises_and_leaves_a_working_engine(tmp_path):
    depth = 10
    path = tmp_path / "after-exhaustion.ai"
    out = run_child(
        SEARCH_UNTIL_FULL,
        {
            "headroom": 48 * MB,
            "positions": early_positions(400, seed=5),
            "depth": depth,
            "unreachable": UNREACHABLE,
            "path": str(path),
        },
    )
    print(f"\nexhaustion: MemoryError after {out['searches']} searches of depth {depth}, "
          f"address space {out['address_space_mb']} MB")
    assert out["raised"], "the table never outgrew the limit"
    assert out["searches"] > 0
    assert out["answer"] == answer_of_fresh_process()
    entries = check_saved_file(path, depth)
    print(f"exhaustion: the saved table holds {entries} complete entries")
    assert entries > 100_000


def file_of_size(path, megabytes: int) -> None:
    """Records with 64 moves off the board each: whatever form the table keeps
    them in, an entry then costs about as much memory as its 537 bytes of file."""
    data = aidata.keys_from_seed(11)
    moves = [(100 + i, -i) for i in range(64)]
    template = aidata.record(0, 0.5, "E", 3, moves).encode()[8:]
    records = (megabytes * MB) // len(template)
    body = b"".join(key.to_bytes(8, "little") + template for key in range(1, records + 1))
    path.write_bytes(data.header(count=records) + body)


INIT_TOO_LARGE = """
    cap_address_space(args["headroom"])
    import _flipcore
    try:
        _flipcore.init(args["big"])
        raised = False
    except MemoryError:
        raised = True
    lift_cap()
    after = _flipcore.minimax_moves(args["unreachable"], 1, 4, -INF, INF)
    _flipcore.init("/nonexistent/flipcore-ai-data")  # fresh keys, empty table
    _flipcore.save(args["empty"])
    print(json.dumps({"raised": raised, "answer": after}))
"""


def test_init_of_a_file_larger_than_memory_raises_and_leaves_a_working_engine(tmp_path):
    big, empty = tmp_path / "big.ai", tmp_path / "empty.ai"
    file_of_size(big, 96)
    out = run_child(
        INIT_TOO_LARGE,
        {"headroom": 48 * MB, "big": str(big), "empty": str(empty), "unreachable": UNREACHABLE},
    )
    print(f"\nexhaustion: init of a {big.stat().st_size >> 20} MB file with 48 MB of headroom "
          f"raised MemoryError: {out['raised']}")
    assert out["raised"]
    assert out["answer"] == answer_of_fresh_process()
    assert empty.stat().st_size == aidata.HEADER_BYTES
    assert aidata.read(empty).records == []


# init, search, save round and round on a bounded set of positions: the keys stay
# those of the file, so once every position has been searched with every window
# the table stops growing, and so must the process. The windows change from one
# visit of a position to the next, so that bounds stored earlier narrow the window
# without answering it and nodes are searched again. A corrupt file every 500
# cycles empties the table, which then fills again; the figures are taken with it
# full. A refused call goes through the error path.
CYCLES = """
    import _flipcore
    path, corrupt = args["path"], args["corrupt"]
    windows = [(-INF, INF), (-30, -27), (-10, -7), (-3, 0), (0, 3), (7, 10), (27, 30)]
    samples = {}
    for cycle in range(args["cycles"]):
        _flipcore.init(corrupt if cycle % 500 == 0 else path)
        board, side = args["positions"][cycle % len(args["positions"])]
        _flipcore.minimax_moves(board, side, 3, *windows[cycle % len(windows)])
        try:
            _flipcore.minimax_moves(board[:7], side, 3, -INF, INF)
        except (ValueError, TypeError):
            pass
        _flipcore.save(path)
        if cycle + 1 in args["marks"]:
            samples[cycle + 1] = statm()[1]
    print(json.dumps(samples))
"""


def test_init_search_save_cycles_keep_the_resident_set_flat(tmp_path):
    corrupt = tmp_path / "corrupt.ai"
    corrupt.write_bytes(b"FLPCR\x00" + b"\x00" * 100)
    marks = [500, 1500, 3000]
    samples = run_child(
        CYCLES,
        {
            "path": str(tmp_path / "cycles.ai"),
            "corrupt": str(corrupt),
            "positions": early_positions(40, seed=9),
            "cycles": marks[-1],
            "marks": marks,
        },
    )
    assert_flat("init, search, save", samples, marks)


def assert_flat(what: str, samples: dict, marks: list[int]) -> None:
    rss = {int(cycle): resident / MB for cycle, resident in samples.items()}
    growth = rss[marks[-1]] - rss[marks[0]]
    print(f"\nleak check ({what}): resident set "
          + ", ".join(f"{rss[m]:.1f} MB after {m} cycles" for m in marks)
          + f"; growth after warm-up {growth:+.2f} MB")
    assert growth < 1.0, "memory grows while the table does not"


# Loading files that hold the same keys with other move lists replaces entries in
# place: the table keeps its size, so the process must keep its memory, whether
# an entry's moves fit in its record or not.
RELOADS = """
    import _flipcore
    samples = {}
    for cycle in range(args["cycles"]):
        _flipcore.init(args["files"][cycle % 2])
        if cycle + 1 in args["marks"]:
            samples[cycle + 1] = statm()[1]
    print(json.dumps(samples))
"""


def test_reloading_the_same_keys_with_other_move_lists_keeps_the_resident_set_flat(tmp_path):
    data = aidata.keys_from_seed(13)
    files = []
    for moves in ([(c, 0) for c in range(6)], [(0, 0)]):
        data.records = [aidata.record(key, 1.0, "E", 2, moves) for key in range(1, 2001)]
        path = tmp_path / f"moves{len(moves)}.ai"
        path.write_bytes(data.encode())
        files.append(str(path))
    marks = [200, 1000, 2000]
    samples = run_child(RELOADS, {"files": files, "cycles": marks[-1], "marks": marks})
    assert_flat("reloads", samples, marks)
