"""Reading and writing AI data files in tests, straight from the byte layout."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

MAGIC = b"FLPCR\x00"
FORMAT_WORDS = struct.pack("<iii", 0, 1, 3)
HEADER_BYTES = 1062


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
        out = struct.pack("<Q", self.key) + self.value_bits
        out += struct.pack("<Bii", self.flag, self.depth, len(self.moves))
        for col, row in self.moves:
            out += struct.pack("<ii", col, row)
        return out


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
        return (
            MAGIC
            + FORMAT_WORDS
            + struct.pack("<64Q", *self.z1)
            + struct.pack("<64Q", *self.z2)
            + struct.pack("<QQI", self.k1, self.k2, n)
        )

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
    if len(data) < HEADER_BYTES or data[:5] != MAGIC[:5] or data[6:18] != FORMAT_WORDS:
        raise ValueError("not an AI data file")
    z1 = list(struct.unpack_from("<64Q", data, 18))
    z2 = list(struct.unpack_from("<64Q", data, 530))
    k1, k2, count = struct.unpack_from("<QQI", data, 1042)
    records = []
    pos = HEADER_BYTES
    for _ in range(count):
        if pos + 25 > len(data):
            raise ValueError("file ends inside a record")
        (key,) = struct.unpack_from("<Q", data, pos)
        value_bits = data[pos + 8 : pos + 16]
        flag, depth, n = struct.unpack_from("<Bii", data, pos + 16)
        pos += 25
        if not 0 <= n <= 64 or pos + 8 * n > len(data):
            raise ValueError("bad move list")
        moves = [struct.unpack_from("<ii", data, pos + 8 * i) for i in range(n)]
        pos += 8 * n
        records.append(Record(key, value_bits, flag, depth, [tuple(m) for m in moves]))
    return AIData(z1, z2, k1, k2, records)


def read(path) -> AIData:
    with open(path, "rb") as f:
        return parse(f.read())
