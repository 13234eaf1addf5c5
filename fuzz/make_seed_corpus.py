"""Writes the committed seed corpus: a handful of small inputs per fuzz target.

    fuzz/make_seed_corpus.py [OUT_DIR]     (default: fuzz/corpus, rewritten)

fuzz_ai_data gets valid and broken AI data files (odd records, a count beyond
the records, a count with the top bit set); fuzz_aidata_tools those and files
cut in a record or the header, or with a bad move count; fuzz_search gets search inputs that
cover both sides, stray cell values, odd windows and table entries that answer
the root. A search input is the 64 cells, a shape byte (side, depth, whether the
keys are real), alpha and beta as little-endian doubles, then optional entries.
"""

from __future__ import annotations

import math
import shutil
import struct
import sys
from pathlib import Path

FUZZ_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(FUZZ_DIR.parent / "tests" / "python"))

from aidata import keys_from_seed, record  # noqa: E402  (the tests' file-format helpers)

INF = math.inf
START = [0] * 64
START[27] = START[36] = 2
START[28] = START[35] = 1
MIDDLE = [0, 0, 2, 2, 2, 2, 0, 0,
          0, 0, 1, 2, 2, 0, 0, 0,
          0, 1, 1, 1, 2, 1, 0, 0,
          0, 0, 1, 1, 2, 2, 2, 0,
          0, 0, 1, 2, 1, 1, 0, 0,
          0, 0, 2, 0, 1, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0]


def stray(i: int) -> int:
    """A cell value that is neither empty nor a side."""
    return 0xF8 + i


def ai_data_seeds() -> dict[str, bytes]:
    data = keys_from_seed(7)
    seeds = {"empty-table": data.encode()}
    data.records = [
        record(1, 0.5, "E", 3, [(2, 3), (4, 5)]),
        record(2, math.nan, "X", -7, [(-1, 9), (2147483647, -2147483648)]),
        record(3, -INF, "U", 40000),
        record(1, 1.25, "L", 1, [(0, 0)]),  # the same key again: this one wins
    ]
    seeds["odd-records"] = data.encode() + b"trailing bytes"
    data.records = [record(9, 2.0, "E", 2, [(i % 8, i // 8) for i in range(64)])]
    seeds["sixty-four-moves"] = data.encode()
    data.records = [record(4, 1.0, "E", 1), record(5, 2.0, "L", 2, [(3, 4)])]
    body = b"".join(r.encode() for r in data.records)
    seeds["count-beyond-records"] = data.header(count=3) + body
    seeds["top-bit-count"] = data.header(count=0x80000001) + data.records[0].encode()
    return seeds


def tool_seeds() -> dict[str, bytes]:
    """The reader's seeds and the damage the file tools tell apart."""
    seeds = ai_data_seeds()
    data = keys_from_seed(8)
    data.records = [record(k % 3, float(k), "ELU"[k % 3], k % 5, [(k % 8, 7 - k % 8)] * (k % 3)) for k in range(9)]
    whole = data.encode()
    seeds["repeated-keys-at-depths"] = whole
    seeds["cut-in-a-record"] = whole[:-7]
    seeds["cut-in-the-header"] = whole[:500]
    bad = bytearray(whole)
    bad[1062 + 21 : 1062 + 25] = (65).to_bytes(4, "little")  # the first record's move count
    seeds["bad-move-count"] = bytes(bad)
    return seeds


def search_input(cells: list[int], side: int, depth: int, alpha: float, beta: float,
                 real_keys: bool = True) -> bytes:
    shape = (side - 1) | (depth - 1) << 1 | (1 << 3 if real_keys else 0)
    return bytes(cells) + bytes([shape]) + struct.pack("<dd", alpha, beta)


def entry(value: float, flag: str, depth: int, moves: list[tuple[int, int]]) -> bytes:
    return struct.pack("<dBiB", value, ord(flag), depth, len(moves)) + bytes(
        b & 0xFF for move in moves for b in move)


def search_seeds() -> dict[str, bytes]:
    strays = list(START)
    strays[19], strays[44], strays[0] = stray(0), stray(1), stray(5)
    return {
        "start-side1": search_input(START, 1, 3, -INF, INF),
        "start-side2-nan": search_input(START, 2, 2, math.nan, INF),
        "start-closed-window": search_input(START, 1, 3, 0.0, 0.0, real_keys=False),
        "stray-cells": search_input(strays, 2, 3, -INF, INF),
        "middle-game": search_input(MIDDLE, 1, 3, -5.0, 12.5),
        # A table entry that answers the root, with moves no search makes; and, under
        # the all-zero key set, a bound with a NaN value that every probe meets.
        "entry-at-root": search_input(START, 1, 2, -INF, INF)
        + entry(3.5, "E", 9, [(9, -1), (0, 0), (7, 7)]),
        "entry-everywhere": search_input(MIDDLE, 2, 3, -INF, INF, real_keys=False)
        + entry(math.nan, "L", 2, [(c, -c) for c in range(64)]),
    }


def main(out: Path) -> None:
    shutil.rmtree(out, ignore_errors=True)
    for target, seeds in (
        ("fuzz_ai_data", ai_data_seeds()),
        ("fuzz_aidata_tools", tool_seeds()),
        ("fuzz_search", search_seeds()),
    ):
        (out / target).mkdir(parents=True)
        for name, data in seeds.items():
            (out / target / name).write_bytes(data)
        print(f"{target}: {len(seeds)} seeds in {out / target}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else FUZZ_DIR / "corpus")
