"""Throughput of the AI data file tools on page-cached files.

Generates an AI data file of a few hundred MB (random records with the
engine's record layout: 0 to 3 moves, depths 0 to 12, flags E/L/U) and a
second one with the same keys that shares half of its positions, reads both
once so they are in the page cache, and prints MB/s of input for inspect,
repair, merge (two passes over its inputs) and prune (by depth; by size, two
passes). Outputs go to a temporary directory, by default in /dev/shm where
the tools' fsync costs nothing, so that the figures are the tools' own; give
--dir to measure on a disk.

    ./dev run python3 bench/bench_aidata.py [--mb 300] [--dir DIR]
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import struct
import sys
import tempfile
import time
from collections.abc import Callable

from flipcore import aidata
from flipcore.aidata import layout

HEADER = layout.HEADER_BYTES
header = layout.encode_header


def record_block(rng: random.Random, keys: list[int], moves: int) -> bytes:
    """Records of one move count, built with struct in bulk (no per-field Python work beyond packing)."""
    fields = struct.Struct(layout.RECORD_HEAD.format + layout.MOVE.format[1:] * moves)
    out = bytearray(fields.size * len(keys))
    squares = [rng.randrange(8) for _ in range(2 * moves)]
    for i, key in enumerate(keys):
        value = struct.pack("<d", rng.random())
        fields.pack_into(out, i * fields.size, key, value, b"ELU"[i % 3], i % 13, moves, *squares)
    return bytes(out)


def generate(path: str, keys: bytes, target_mb: int, seed: int, shared_from: list[int] | None) -> list[int]:
    """Writes a file of about target_mb MB; returns its record keys. With
    shared_from, every other record takes its key from that list."""
    rng = random.Random(seed)
    record_keys: list[int] = []
    blocks: list[bytes] = []
    size = HEADER
    block = 50_000
    while size < target_mb * 1_000_000:
        start = len(record_keys)
        chunk = [rng.getrandbits(64) for _ in range(block)]
        if shared_from is not None:
            for i in range(0, block, 2):
                if start + i < len(shared_from):
                    chunk[i] = shared_from[start + i]
        data = record_block(rng, chunk, len(blocks) % 4)
        blocks.append(data)
        record_keys.extend(chunk)
        size += len(data)
    with open(path, "wb") as f:
        f.write(header(keys, len(record_keys)))
        for data in blocks:
            f.write(data)
    return record_keys


def warm(path: str) -> None:
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def measure(name: str, bytes_in: int, work: Callable[[], object], repeats: int = 3) -> None:
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - started)
    print(f"{name:<34} {bytes_in / 1e6:9.1f} MB in {best:7.3f} s   {bytes_in / 1e6 / best:8.0f} MB/s", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=int, default=300, help="size of each generated file in MB (default 300)")
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="flipcore-bench-", dir=args.dir)
    try:
        a, b = os.path.join(work, "a.bin"), os.path.join(work, "b.bin")
        keys = random.Random(1).randbytes(layout.KEYS.size)
        print(f"generating two files of about {args.mb} MB in {work} ...", flush=True)
        record_keys = generate(a, keys, args.mb, 1, None)
        generate(b, keys, args.mb, 2, record_keys)
        cut = os.path.join(work, "cut.bin")
        with open(a, "rb") as src, open(cut, "wb") as dst:
            dst.write(src.read()[:-3])
        for path in (a, b, cut):
            warm(path)
        size_a, size_b = os.path.getsize(a), os.path.getsize(b)
        report = aidata.inspect(a)
        print(f"{report.records:,} records, {size_a / 1e6:.1f} MB; second file {size_b / 1e6:.1f} MB")
        out = os.path.join(work, "out.bin")
        measure("inspect", size_a, lambda: aidata.inspect(a))
        measure("repair (cut 3 bytes short)", size_a, lambda: aidata.repair(cut, out))
        measure("prune --min-depth 6", size_a, lambda: aidata.prune(a, out, min_depth=6))
        measure("prune --max-size half (2 passes)", size_a, lambda: aidata.prune(a, out, max_bytes=size_a // 2))
        measure("merge of the two (2 passes)", size_a + size_b, lambda: aidata.merge([a, b], out), repeats=2)
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
