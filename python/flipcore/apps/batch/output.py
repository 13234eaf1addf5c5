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

# The columns of a row and their types (see docs/batch.md): "int", "float",
# "str", "bool" and "list" (of square names); any but "str" may be null.
SCHEMA: dict[str, str] = {
    "game": "int",
    "source": "str",
    "number": "int",
    "year": "int",
    "tournament": "str",
    "black": "str",
    "white": "str",
    "result": "int",
    "theoretical": "int",
    "finished": "bool",
    "ply": "int",
    "mover": "str",
    "empties": "int",
    "played": "str",
    "best": "list",
    "value": "float",
    "played_value": "float",
    "loss": "float",
    "exact": "bool",
    "line_end": "bool",
    "depth": "int",
}
COLUMNS = tuple(SCHEMA)

Row = dict[str, Any]


Batches = Iterable[Sequence[Row]]


def _jsonl(batches: Batches, f: TextIO, columns: Sequence[str]) -> int:
    count = 0
    for rows in batches:
        f.writelines(json.dumps({c: row[c] for c in columns}, allow_nan=True) + "\n" for row in rows)
        count += len(rows)
    return count


def _csv_cell(value: Any) -> Any:
    """A cell as CSV holds it: floats exactly (repr), a list of squares
    space-separated, booleans as true/false, null as empty."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, list):
        return " ".join(value)
    return value


def _csv(batches: Batches, f: TextIO, columns: Sequence[str]) -> int:
    writer = csv.writer(f, lineterminator="\n")
    writer.writerow(columns)
    count = 0
    for rows in batches:
        writer.writerows([_csv_cell(row[c]) for c in columns] for row in rows)
        count += len(rows)
    return count


def _pyarrow(name: str) -> Any:
    """A pyarrow module, imported when Parquet is asked for (pyarrow is optional
    and ships no type information)."""
    return importlib.import_module(name)


def arrow_schema(schema: dict[str, str]) -> Any:
    pa = _pyarrow("pyarrow")
    types = {"int": pa.int64(), "float": pa.float64(), "str": pa.string(), "bool": pa.bool_()}
    types["list"] = pa.list_(pa.string())
    return pa.schema([(c, types[kind]) for c, kind in schema.items()])


def _parquet(batches: Batches, path: str, schema: dict[str, str]) -> int:
    """One row group per batch, so memory holds one batch at a time."""
    pa, pq = _pyarrow("pyarrow"), _pyarrow("pyarrow.parquet")
    arrow = arrow_schema(schema)
    count = 0
    with pq.ParquetWriter(path, arrow) as writer:
        for rows in batches:
            if rows:
                writer.write_table(pa.table({c: [row[c] for row in rows] for c in schema}, schema=arrow))
                count += len(rows)
    return count


TEXT_FORMATS: dict[str, Callable[[Batches, TextIO, Sequence[str]], int]] = {".jsonl": _jsonl, ".ndjson": _jsonl, ".csv": _csv}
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


def write_rows(path: Path, batches: Batches, schema: dict[str, str] | None = None) -> int:
    """Writes the batches of rows in order, streaming, in the format of the
    suffix (the columns of `schema`, by default the analysis rows'); returns
    the row count."""
    suffix = path.suffix.lower()
    columns = schema or SCHEMA
    count = [0]

    def write(tmp: str) -> None:
        if suffix == ".parquet":
            count[0] = _parquet(batches, tmp, columns)
            return
        with open(tmp, "w", encoding="utf-8", newline="") as f:
            count[0] = TEXT_FORMATS[suffix](batches, f, tuple(columns))

    write_atomically(path, write)
    return count[0]


def _typed(kind: str, text: str) -> Any:
    if text == "" and kind != "str":
        return None
    if kind == "int":
        return int(text)
    if kind == "float":
        return float(text)
    if kind == "bool":
        return text == "true"
    if kind == "list":
        return text.split()
    return text


def read_rows(path: Path, schema: dict[str, str] | None = None) -> list[Row]:
    """Reads back what write_rows wrote (for tests and tools)."""
    suffix = path.suffix.lower()
    if suffix == ".parquet":
        return list(_pyarrow("pyarrow.parquet").read_table(path).to_pylist())
    with open(path, encoding="utf-8", newline="") as f:
        if suffix == ".csv":
            kinds = schema or SCHEMA
            return [{c: _typed(kinds[c], v) for c, v in raw.items()} for raw in csv.DictReader(f)]
        return [json.loads(line) for line in f if line.strip()]
