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
from collections.abc import Callable, Sequence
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


def _jsonl(rows: Sequence[Row], f: TextIO) -> None:
    f.writelines(json.dumps({c: row[c] for c in COLUMNS}, allow_nan=True) + "\n" for row in rows)


def _csv(rows: Sequence[Row], f: TextIO) -> None:
    writer = csv.DictWriter(f, fieldnames=COLUMNS, extrasaction="ignore", lineterminator="\n")
    writer.writeheader()
    for row in rows:
        writer.writerow({c: repr(row[c]) if isinstance(row[c], float) else row[c] for c in COLUMNS})


def _pyarrow(name: str) -> Any:
    """A pyarrow module, imported when Parquet is asked for (pyarrow is optional
    and ships no type information)."""
    return importlib.import_module(name)


def _parquet(rows: Sequence[Row], path: str) -> None:
    pa, pq = _pyarrow("pyarrow"), _pyarrow("pyarrow.parquet")
    table = pa.table({c: [row[c] for row in rows] for c in COLUMNS})
    pq.write_table(table, path)


TEXT_FORMATS: dict[str, Callable[[Sequence[Row], TextIO], None]] = {".jsonl": _jsonl, ".ndjson": _jsonl, ".csv": _csv}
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


def write_rows(path: Path, rows: Sequence[Row]) -> None:
    suffix = path.suffix.lower()
    if suffix == ".parquet":
        write_atomically(path, lambda tmp: _parquet(rows, tmp))
        return
    writer = TEXT_FORMATS[suffix]

    def text(tmp: str) -> None:
        with open(tmp, "w", encoding="utf-8", newline="") as f:
            writer(rows, f)

    write_atomically(path, text)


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
