"""Reading and writing AI data files in tests, straight from the byte layout."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

from flipcore.aidata.layout import (
    COUNT,
    COUNT_OFFSET,
    FILE_START,
    FORMAT_OFFSET,
    HEADER_BYTES,
    KEYS,
    KEYS_OFFSET,
    MAGIC,
    MAX_MOVES,
    MOVE,
    RECORD_HEAD,
)


@dataclass
class Record:
    key: int
    value_bits: bytes  # the float64 as stored, so NaN payloads compare exactly
    flag: int
    depth: int
    moves: list[tuple[int, int]] = field(default_factory=list)

    @property
    def value(self) -> float:
        return struct.unpack("<d", self.value_bits)[0]

    def encode(self) -> bytes:
        out = RECORD_HEAD.pack(self.key, self.value_bits, self.flag, self.depth, len(self.moves))
        return out + b"".join(MOVE.pack(col, row) for col, row in self.moves)


def record(key: int, value: float, flag: str | int, depth: int, moves=()) -> Record:
    f = ord(flag) if isinstance(flag, str) else flag
    return Record(key, struct.pack("<d", value), f, depth, list(moves))


@dataclass
class AIData:
    z1: list[int]
    z2: list[int]
    k1: int
    k2: int
    records: list[Record]

    def header(self, count: int | None = None) -> bytes:
        n = len(self.records) if count is None else count
        return FILE_START + KEYS.pack(*self.z1, *self.z2, self.k1, self.k2) + COUNT.pack(n)

    def encode(self) -> bytes:
        return self.header() + b"".join(r.encode() for r in self.records)

    def table(self) -> dict[int, tuple[bytes, int, int, list[tuple[int, int]]]]:
        """The records as a dict key -> (value bits, flag, depth, moves)."""
        return {r.key: (r.value_bits, r.flag, r.depth, r.moves) for r in self.records}


def keys_from_seed(seed: int) -> AIData:
    """A key set of distinct pseudo-random keys (not the engine's generator)."""
    import random

    rng = random.Random(seed)
    return AIData(
        [rng.getrandbits(64) for _ in range(64)],
        [rng.getrandbits(64) for _ in range(64)],
        rng.getrandbits(64),
        rng.getrandbits(64),
        [],
    )


def parse(data: bytes) -> AIData:
    """Parses a complete, valid file; raises ValueError otherwise."""
    format_words = data[FORMAT_OFFSET:KEYS_OFFSET]
    if len(data) < HEADER_BYTES or data[: len(MAGIC)] != MAGIC or format_words != FILE_START[FORMAT_OFFSET:]:
        raise ValueError("not an AI data file")
    keys = KEYS.unpack_from(data, KEYS_OFFSET)
    z1, z2, k1, k2 = list(keys[:64]), list(keys[64:128]), keys[128], keys[129]
    (count,) = COUNT.unpack_from(data, COUNT_OFFSET)
    records = []
    pos = HEADER_BYTES
    for _ in range(count):
        if pos + RECORD_HEAD.size > len(data):
            raise ValueError("file ends inside a record")
        key, value_bits, flag, depth, n = RECORD_HEAD.unpack_from(data, pos)
        pos += RECORD_HEAD.size
        if not 0 <= n <= MAX_MOVES or pos + MOVE.size * n > len(data):
            raise ValueError("bad move list")
        moves = [MOVE.unpack_from(data, pos + MOVE.size * i) for i in range(n)]
        pos += MOVE.size * n
        records.append(Record(key, value_bits, flag, depth, [tuple(m) for m in moves]))
    return AIData(z1, z2, k1, k2, records)


def read(path) -> AIData:
    with open(path, "rb") as f:
        return parse(f.read())
