"""Writing analysis rows: JSON Lines, CSV or Parquet, chosen by the suffix.

Every file is written to a temporary name beside the target and renamed
over it, so a reader never sees half a file.
"""

from __future__ import annotations

import csv
import importlib
import json
import os
import secrets
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from typing import Any, TextIO

COLUMNS = (
    "game",
    "source",
    "number",
    "black",
    "white",
    "ply",
    "mover",
    "empties",
    "played",
    "best",
    "value",
    "played_value",
    "loss",
    "depth",
)

Row = dict[str, Any]


Batches = Iterable[Sequence[Row]]


def _jsonl(batches: Batches, f: TextIO) -> int:
    count = 0
    for rows in batches:
        f.writelines(json.dumps({c: row[c] for c in COLUMNS}, allow_nan=True) + "\n" for row in rows)
        count += len(rows)
    return count


def _csv(batches: Batches, f: TextIO) -> int:
    writer = csv.DictWriter(f, fieldnames=COLUMNS, extrasaction="ignore", lineterminator="\n")
    writer.writeheader()
    count = 0
    for rows in batches:
        for row in rows:
            writer.writerow({c: repr(row[c]) if isinstance(row[c], float) else row[c] for c in COLUMNS})
        count += len(rows)
    return count


def _pyarrow(name: str) -> Any:
    """A pyarrow module, imported when Parquet is asked for (pyarrow is optional
    and ships no type information)."""
    return importlib.import_module(name)


_PARQUET_TYPES = {
    "game": "int64",
    "number": "int64",
    "ply": "int64",
    "empties": "int64",
    "depth": "int64",
    "value": "float64",
    "played_value": "float64",
    "loss": "float64",
}


def _parquet(batches: Batches, path: str) -> int:
    """One row group per batch, so memory holds one batch at a time."""
    pa, pq = _pyarrow("pyarrow"), _pyarrow("pyarrow.parquet")
    schema = pa.schema([(c, getattr(pa, _PARQUET_TYPES.get(c, "string"))()) for c in COLUMNS])
    count = 0
    with pq.ParquetWriter(path, schema) as writer:
        for rows in batches:
            if rows:
                writer.write_table(pa.table({c: [row[c] for row in rows] for c in COLUMNS}, schema=schema))
                count += len(rows)
    return count


TEXT_FORMATS: dict[str, Callable[[Batches, TextIO], int]] = {".jsonl": _jsonl, ".ndjson": _jsonl, ".csv": _csv}
FORMATS = (*TEXT_FORMATS, ".parquet")


def check_format(path: Path) -> None:
    """ValueError unless the suffix names a format this module writes."""
    if path.suffix.lower() not in FORMATS:
        raise ValueError(f"{path}: the output's suffix must be one of {', '.join(FORMATS)}")
    if path.suffix.lower() == ".parquet":
        try:
            _pyarrow("pyarrow")
        except ImportError:
            raise ValueError("Parquet output needs pyarrow, which is not installed") from None


def write_atomically(path: Path, write: Callable[[str], None]) -> None:
    """Calls write(temporary path) and renames the result over `path`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    # Made with the usual mode (0666 less the umask), as the file itself would be.
    tmp = os.fspath(path.with_name(f".{path.name}.{secrets.token_hex(6)}.tmp"))
    os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
    try:
        write(tmp)
        with open(tmp, "rb") as f:
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def write_rows(path: Path, batches: Batches) -> int:
    """Writes the batches of rows in order, streaming; returns the row count."""
    suffix = path.suffix.lower()
    count = [0]

    def write(tmp: str) -> None:
        if suffix == ".parquet":
            count[0] = _parquet(batches, tmp)
            return
        with open(tmp, "w", encoding="utf-8", newline="") as f:
            count[0] = TEXT_FORMATS[suffix](batches, f)

    write_atomically(path, write)
    return count[0]


def read_rows(path: Path) -> list[Row]:
    """Reads back what write_rows wrote (for tests and tools)."""
    suffix = path.suffix.lower()
    if suffix == ".parquet":
        return list(_pyarrow("pyarrow.parquet").read_table(path).to_pylist())
    with open(path, encoding="utf-8", newline="") as f:
        if suffix == ".csv":
            out: list[Row] = []
            for raw in csv.DictReader(f):
                row: Row = dict(raw)
                for c in ("game", "number", "ply", "empties", "depth"):
                    row[c] = int(row[c])
                for c in ("value", "played_value", "loss"):
                    row[c] = float(row[c])
                out.append(row)
            return out
        return [json.loads(line) for line in f if line.strip()]
