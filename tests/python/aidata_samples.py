"""AI data files for the tests of the file tools: random records written with
the byte-layout helper, and files the engine itself saved after searches."""

from __future__ import annotations

import math
import random
from pathlib import Path

import _flipcore

from flipcore import Position

from aidata import AIData, Record, keys_from_seed, record

START = [[0] * 8 for _ in range(8)]
START[3][3] = START[4][4] = 2
START[3][4] = START[4][3] = 1


def random_records(seed: int, count: int, depths=range(9), flags="ELU", max_moves=3) -> list[Record]:
    rng = random.Random(seed)
    return [
        record(
            rng.getrandbits(64),
            rng.uniform(-64, 64),
            rng.choice(flags),
            rng.choice(depths),
            [(rng.randrange(8), rng.randrange(8)) for _ in range(rng.randrange(max_moves + 1))],
        )
        for _ in range(count)
    ]


def sample(seed: int, count: int, **kwargs) -> AIData:
    data = keys_from_seed(seed)
    data.records = random_records(seed, count, **kwargs)
    return data


def write(path: Path, data: AIData | bytes) -> Path:
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


def engine_files(tmp_path: Path, depths: list[int]) -> list[Path]:
    """Files the engine saved, one per depth, all with the same keys: each
    starts from the keys alone (an empty table) and searches the start
    position and the positions after each first move to its depth."""
    _flipcore.init(str(tmp_path / "no such file"))  # fresh keys, empty table
    keys_only = tmp_path / "keys-only.bin"
    _flipcore.save(str(keys_only))
    out = []
    for i, depth in enumerate(depths):
        _flipcore.init(str(tmp_path / "no such file"))  # empties the table
        _flipcore.init(str(keys_only))  # the shared keys, nothing else
        _flipcore.minimax_moves(START, 1, depth, -math.inf, math.inf)
        _flipcore.minimax_moves(START, 2, depth - 1 if depth > 1 else depth, -math.inf, math.inf)
        path = tmp_path / f"engine-{i}.bin"
        _flipcore.save(str(path))
        out.append(path)
    return out


def position_key(data: AIData, position: Position) -> int:
    """The engine's key of `position` under the keys of `data`."""
    key = data.k1 if position.to_move == 1 else data.k2
    for square, cell in enumerate(position.cells):
        if cell == 1:
            key ^= data.z1[square]
        elif cell == 2:
            key ^= data.z2[square]
    return key


def file_answering(path: Path, position: Position, moves, value: float = 1.5, seed: int = 5) -> bytes:
    """Writes an AI data file whose entry for `position` (exact, depth 30)
    answers `moves` and `value`; returns its bytes."""
    data = keys_from_seed(seed)
    data.records = [record(position_key(data, position), value, "E", 30, moves)]
    content = data.encode()
    path.write_bytes(content)
    return content
