"""AI data files of many megabytes, written in a fraction of a second.

Every record has a random key (so a load fills the table with about one
entry per record: two equal keys among millions are unlikely), no moves and
a depth from 0 to 12, so that a trim by size has shallow entries to drop.
The bytes are laid out with strided slice assignments (one per byte of a
field), never record by record."""

from __future__ import annotations

import random
import struct
from pathlib import Path

from flipcore.aidata import layout

DEPTHS = 13


def write_table(path: Path, megabytes: float, seed: int = 1) -> Path:
    """A valid AI data file of about `megabytes` MB at `path`."""
    rng = random.Random(seed)
    width = layout.record_bytes(0)
    count = int(megabytes * 1_000_000) // width
    keys = rng.randbytes(8 * count)
    tail = struct.pack("<8sBii", struct.pack("<d", 0.25), ord("E"), 0, 0)
    records = bytearray(bytes(8) + tail) * count
    for byte in range(8):
        records[byte::width] = keys[byte::8]
    depth_at = layout.MOVE_COUNT_OFFSET - 4
    records[depth_at::width] = (bytes(range(DEPTHS)) * (count // DEPTHS + 1))[:count]
    keys_block = rng.randbytes(layout.KEYS.size)
    with open(path, "wb") as f:
        f.write(layout.encode_header(keys_block, count))
        f.write(records)
    return path
