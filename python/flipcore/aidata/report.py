"""What a file is: `inspect` judges any path without changing it and without
ever blocking (a FIFO or device is reported, never opened), and counts what an
AI data file holds in one streaming pass of the native scanner."""

from __future__ import annotations

import hashlib
import os
import stat
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Literal
from flipcore import native


Kind = Literal["ai-data", "damaged", "not-ai-data", "missing", "empty", "not-a-file"]
Progress = Callable[[int, int], object]
StrPath = str | os.PathLike[str]

_FILE_TYPES = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
)


@dataclass(frozen=True)
class FileReport:
    """The verdict on one path, and the counts of an AI data file.

    `kind` is "ai-data" (intact), "damaged" (AI data that ends early or holds
    an impossible record: `damaged_at` is the byte where its complete records
    end), "not-ai-data", "missing", "empty" or "not-a-file" (a directory,
    device, FIFO or socket). The counts cover the complete records, also of a
    damaged file. `keys_digest` is equal for two files exactly when their 130
    keys are (None without a complete header).
    """

    path: str
    kind: Kind
    reason: str
    size_bytes: int = 0
    records: int = 0
    declared_records: int = 0
    damaged_at: int | None = None
    depth_histogram: dict[int, int] = field(default_factory=dict)
    exact: int = 0
    lower: int = 0
    upper: int = 0
    other_flags: int = 0
    off_board_moves: int = 0
    keys_digest: str | None = None
    starts_with: str = ""
    trailing_bytes: int = 0  # bytes after the last declared record (ignored by a load)

    @property
    def fresh(self) -> bool:
        """Missing or empty: an engine starts with fresh keys and no entries."""
        return self.kind in ("missing", "empty")

    @property
    def loadable(self) -> bool:
        return self.kind == "ai-data"

    @property
    def bounds(self) -> int:
        return self.lower + self.upper


def file_type(mode: int) -> str:
    """'a directory', 'a FIFO', ... or 'a regular file'."""
    for test, name in _FILE_TYPES:
        if test(mode):
            return name
    return "a regular file"


def keys_digest(keys: bytes) -> str:
    return hashlib.sha256(keys).hexdigest()


def inspect(path: StrPath, progress: Progress | None = None) -> FileReport:
    """Judges `path` and, for AI data, counts its entries by depth and flag.

    Never raises for what a file holds; raises OSError only when the file
    cannot be looked at (no permission)."""
    name = os.fspath(path)
    if name == "":
        return FileReport(name, "not-a-file", "an empty path names no file")
    try:
        st = os.stat(name)
    except FileNotFoundError:
        return FileReport(name, "missing", _missing_reason(name))
    except NotADirectoryError:
        return FileReport(name, "not-a-file", "cannot exist: a part of its path is not a directory")
    if not stat.S_ISREG(st.st_mode):
        return FileReport(name, "not-a-file", f"is {file_type(st.st_mode)}, not a regular file")
    if st.st_size == 0:
        return FileReport(name, "empty", "is empty")
    try:
        found = native.aidata_tools.inspect(os.fsencode(name), progress)
    except native.aidata_tools.ContentError:  # replaced by something else since the stat
        return FileReport(name, "not-a-file", "is not a regular file")
    return _report(name, found)


def _missing_reason(name: str) -> str:
    if os.path.islink(name):
        return f"does not exist (a symbolic link to {os.readlink(name)!r}, which is missing)"
    return "does not exist"


def _report(name: str, found: native.aidata_tools._Inspection) -> FileReport:
    starts = repr(found["first_bytes"][:16])
    verdict = found["verdict"]
    kind: Kind
    if verdict == "intact":
        kind = "ai-data"
        reason = f"AI data with {found['records']:,} entries"
        if found["trailing_bytes"]:
            reason += f" and {found['trailing_bytes']:,} bytes after the last one"
        damaged_at = None
    elif verdict == "damaged":
        kind = "damaged"
        reason = f"damaged AI data: it {found['reason']}"
        damaged_at = found["records_end"] if found["keys"] is not None else found["size_bytes"]
    else:
        kind = "not-ai-data"
        reason = f"not AI data: it {found['reason']} (it starts with {starts})"
        damaged_at = None
    keys = found["keys"]
    return FileReport(
        path=name,
        kind=kind,
        reason=reason,
        size_bytes=found["size_bytes"],
        records=found["records"],
        declared_records=found["declared_records"],
        damaged_at=damaged_at,
        depth_histogram=dict(found["depth_histogram"]),
        exact=found["exact"],
        lower=found["lower"],
        upper=found["upper"],
        other_flags=found["other_flags"],
        off_board_moves=found["off_board_moves"],
        keys_digest=None if keys is None else keys_digest(keys),
        starts_with=starts,
        trailing_bytes=found["trailing_bytes"],
    )
