"""The tools that write a new AI data file from others: repair, merge, prune
and the header-only copy. Each streams its inputs through the native module
and replaces the target atomically (a temporary file beside it, synced, then
renamed), so the target is either its old self or the complete new file.

A target is refused unless it is missing, empty or AI data (intact or not):
the tools never replace a user's other file, a directory or a device."""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING


from flipcore import native
from flipcore.aidata import layout
from flipcore.aidata.errors import AiDataError, AiDataKeysDiffer, AiDataTargetError
from flipcore.aidata.report import Progress, StrPath, file_type

if TYPE_CHECKING:
    _Work = Callable[[bytes], native.aidata_tools._Rewrite]

_INT32 = (-(2**31), 2**31 - 1)


@dataclass(frozen=True)
class RewriteSummary:
    """What a tool wrote: records read from the sources and written to the
    target, the bytes of each side, and the time it took."""

    sources: tuple[str, ...]
    target: str
    records_in: int
    records_out: int
    bytes_in: int
    bytes_out: int
    seconds: float

    @property
    def records_dropped(self) -> int:
        return self.records_in - self.records_out


def repair(source: StrPath, target: StrPath, progress: Progress | None = None) -> RewriteSummary:
    """Writes the complete records of `source` that come before any damage,
    with their true count, to `target` (which may be `source` itself).
    An intact source is copied without the bytes after its last record."""
    name = os.fspath(source)
    return _run((name,), target, lambda out: native.aidata_tools.repair(os.fsencode(name), out, progress))


def header_only_copy(source: StrPath, target: StrPath) -> RewriteSummary:
    """Writes a file with the keys of `source` and no entries."""
    name = os.fspath(source)
    return _run((name,), target, lambda out: native.aidata_tools.header_only_copy(os.fsencode(name), out))


def merge(sources: Sequence[StrPath], target: StrPath, progress: Progress | None = None) -> RewriteSummary:
    """Merges AI data files that share their keys into `target`.

    A key held by several files keeps the deeper entry; at equal depth an
    exact value beats a bound; otherwise the later file's entry wins. Raises
    AiDataKeysDiffer, naming them, for files whose keys differ from the
    first's, and AiDataError for a file that is not intact AI data."""
    names = tuple(os.fspath(s) for s in sources)
    if not names:
        raise ValueError("merge needs at least one file")
    _require_same_keys(names)
    encoded = [os.fsencode(n) for n in names]
    return _run(names, target, lambda out: native.aidata_tools.merge(encoded, out, progress))


def prune(
    source: StrPath,
    target: StrPath,
    *,
    min_depth: int | None = None,
    max_bytes: int | None = None,
    progress: Progress | None = None,
) -> RewriteSummary:
    """Keeps the entries of depth `min_depth` or more and, with `max_bytes`,
    of those the deepest that fit in a file of that size: whole depths from
    the deepest down, then of the next depth its exact values (flag "E")
    before its bounds: its exact records that still fit, in file order (one
    too long is passed over, a later shorter one may fit), and only if all of
    them fit, its other records in the room left, the same way. The kept
    records stay in file order; a file that fits whole is copied unchanged."""
    if min_depth is None and max_bytes is None:
        raise ValueError("prune needs min_depth or max_bytes")
    if min_depth is not None and not (isinstance(min_depth, int) and _INT32[0] <= min_depth <= _INT32[1]):
        raise ValueError(f"min_depth must be a 32-bit whole number, not {min_depth!r}")
    if max_bytes is not None and not (isinstance(max_bytes, int) and 0 <= max_bytes < 2**64):
        raise ValueError(f"max_bytes must be a whole number of bytes, not {max_bytes!r}")
    name = os.fspath(source)
    return _run(
        (name,),
        target,
        lambda out: native.aidata_tools.prune(os.fsencode(name), out, min_depth, max_bytes, progress),
    )


def _run(
    sources: tuple[str, ...],
    target: StrPath,
    work: _Work,
) -> RewriteSummary:
    out = output_path(target)
    started = time.perf_counter()
    try:
        done = work(os.fsencode(out))
    except native.aidata_tools.ContentError as e:
        raise AiDataError(str(e)) from None
    return RewriteSummary(
        sources,
        os.fspath(target),
        done["records_in"],
        done["records_out"],
        done["bytes_in"],
        done["bytes_out"],
        time.perf_counter() - started,
    )


def output_path(target: StrPath) -> str:
    """The file a tool may replace for `target` (symbolic links followed), or
    AiDataTargetError when what is there is not AI data."""
    name = os.fspath(target)
    if name == "":
        raise AiDataTargetError("the output path is empty: give a file name")
    final = os.path.realpath(name)
    try:
        st = os.stat(final)
    except FileNotFoundError:
        return final
    except OSError as e:
        raise AiDataTargetError(f"cannot write {name!r}: {e.strerror}") from None
    if not os.path.isfile(final):
        raise AiDataTargetError(f"cannot write {name!r}: it is {file_type(st.st_mode)}, not a regular file")
    start = _first_bytes(final, len(layout.FILE_START))
    if not (layout.FILE_START.startswith(start) or start.startswith(layout.MAGIC)):
        raise AiDataTargetError(f"refusing to replace {name!r}: it is not AI data (it starts with {start!r})")
    return final


def _first_bytes(path: str, count: int) -> bytes:
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        return os.read(fd, count)
    finally:
        os.close(fd)


def _require_same_keys(names: tuple[str, ...]) -> None:
    keys = []
    for name in names:
        try:
            keys.append(native.aidata_tools.read_keys(os.fsencode(name)))
        except native.aidata_tools.ContentError:
            raise AiDataError(f"{name!r} is not AI data with a complete header; it cannot be merged") from None
    differing = [n for n, k in zip(names, keys) if k != keys[0]]
    if differing:
        listed = ", ".join(repr(n) for n in differing)
        raise AiDataKeysDiffer(
            f"the keys of {listed} differ from those of {names[0]!r}: "
            "only files with the same keys can be merged",
            differing,
        )
