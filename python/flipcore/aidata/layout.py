"""The AI data file's byte layout, named once for the package and its tests.

Little-endian, unpadded. A 1062-byte header: the magic letters "FLPCR" and a
zero byte, the format words 0, 1, 3 (int32), the 130 keys Z1, Z2, K1, K2
(uint64) and the entry count (uint32). Then one record per table entry: key
(uint64), value (float64), flag (byte), depth (int32), move count n (int32,
0..64) and n moves, each (col, row) as two int32.

The native module and tools read and write the same layout; this module is
what Python code that looks at a file's bytes uses.
"""

from __future__ import annotations

import struct

MAGIC = b"FLPCR"
FORMAT_WORDS = (0, 1, 3)
FORMAT_OFFSET = len(MAGIC) + 1  # after the magic letters and their zero byte
# What every AI data file begins with: magic letters, zero byte, format words.
FILE_START = MAGIC + b"\x00" + struct.pack("<3i", *FORMAT_WORDS)

KEYS_OFFSET = len(FILE_START)
KEY_COUNT = 130  # Z1 and Z2 (64 each, by square), K1, K2
KEYS = struct.Struct(f"<{KEY_COUNT}Q")
COUNT_OFFSET = KEYS_OFFSET + KEYS.size
COUNT = struct.Struct("<I")
HEADER_BYTES = COUNT_OFFSET + COUNT.size

# A record's fixed part: key, value (its 8 stored bytes, so that NaN payloads
# survive), flag, depth, move count; the moves follow as MOVE pairs.
RECORD_HEAD = struct.Struct("<Q8sBii")
MOVE_COUNT_OFFSET = struct.calcsize("<Q8sBi")  # within a record
MOVE = struct.Struct("<ii")
MAX_MOVES = 64

assert (KEYS_OFFSET, COUNT_OFFSET, HEADER_BYTES) == (18, 1058, 1062)
assert (MOVE_COUNT_OFFSET, RECORD_HEAD.size) == (21, 25)


def header_count(header: bytes) -> int:
    """The entry count of a complete header."""
    (count,) = COUNT.unpack_from(header, COUNT_OFFSET)
    return int(count)


def encode_header(keys: bytes, count: int) -> bytes:
    """A header holding `keys` (the 1040 stored bytes of Z1, Z2, K1, K2)."""
    if len(keys) != KEYS.size:
        raise ValueError(f"a key set is {KEYS.size} bytes, not {len(keys)}")
    return FILE_START + keys + COUNT.pack(count)


def record_bytes(move_count: int) -> int:
    """The length of a record with `move_count` moves."""
    return RECORD_HEAD.size + MOVE.size * move_count
