"""The size budget of an AI data file: how large the package lets it grow.

Every search adds entries to the table and every save writes them all, so a
file left alone grows without end (one evening of play makes gigabytes, and
a file that size takes many seconds to open). When the package saves a file
and finds it over its budget, it trims it with the streaming prune: the
deepest entries are kept, and shallow ones, which cost little to search
again, are dropped. A file within its budget is never rewritten.

The budget is a number of bytes of the file (header included); None means
unlimited. Sizes are read and written in decimal units, as `format_bytes`
prints them: "256M" is 256,000,000 bytes.
"""

from __future__ import annotations

import os
import re

from flipcore.aidata import layout
from flipcore.aidata.progress import format_bytes
from flipcore.aidata.report import StrPath
from flipcore.aidata.rewrite import RewriteSummary, prune

# A file of 256 MB holds some 7 million entries. The module opens it in 0.6 s
# (page-cached) and its table takes about two thirds of the file's size in
# memory (a 1.58 GB file took 1.1 GB): a size that suits a laptop, and a table
# deep enough for play at a few seconds a move.
DEFAULT_BUDGET_BYTES = 256_000_000

# The smallest budget: a file with its keys and no entries.
MIN_BUDGET_BYTES = layout.HEADER_BYTES

_UNITS = {"": 1, "k": 10**3, "m": 10**6, "g": 10**9, "t": 10**12, "ki": 2**10, "mi": 2**20, "gi": 2**30, "ti": 2**40}
_SIZE = re.compile(r"(\d+(?:\.\d+)?)\s*(|k|m|g|t|ki|mi|gi|ti)b?", re.IGNORECASE)
_UNLIMITED = ("0", "none", "unlimited")


def parse_size(text: str) -> int:
    """"256M", "1.5G", "800k", "4096" (bytes), "512MiB" -> bytes: decimal
    units as the package prints sizes, binary ones with an "i". ValueError,
    saying what is accepted, for anything else."""
    match = _SIZE.fullmatch(text.strip())
    if match is None:
        raise ValueError(f"{text!r} is not a size: give e.g. 256M, 1G or 800k")
    number, unit = match.groups()
    size = round(float(number) * _UNITS[unit.lower()])
    if size >= 2**64:
        raise ValueError(f"{text!r} is more bytes than any file can hold")
    return size


def parse_budget(text: str) -> int | None:
    """A size as `parse_size` reads it; "0", "none" or "unlimited" -> None."""
    if text.strip().lower() in _UNLIMITED:
        return None
    try:
        return check_budget(parse_size(text))
    except ValueError as e:
        if "is not a size" in str(e):
            raise ValueError(f"{e}, or 0 or none for no limit") from None
        raise


def check_budget(budget: object) -> int | None:
    """A budget as the package keeps it: bytes, or None for unlimited (0 also
    means unlimited). ValueError for a budget too small for the file's keys."""
    if budget is None:
        return None
    if isinstance(budget, bool) or not isinstance(budget, int) or budget < 0:
        raise ValueError(f"an AI data budget is a whole number of bytes (0 or None: no limit), not {budget!r}")
    if budget == 0:
        return None
    if budget < MIN_BUDGET_BYTES:
        raise ValueError(
            f"an AI data budget of {format_bytes(budget)} cannot hold the file's keys "
            f"({format_bytes(MIN_BUDGET_BYTES)}): give at least that, or 0 for no limit"
        )
    return budget


def describe_budget(budget: int | None) -> str:
    return "unlimited" if budget is None else format_bytes(budget)


def over_budget(path: StrPath, budget: int | None) -> bool:
    """Whether the file at `path` is larger than `budget` (never, unlimited)."""
    if budget is None:
        return False
    try:
        return os.stat(path).st_size > budget
    except FileNotFoundError:
        return False


def trim_to_budget(path: StrPath, budget: int | None, *, min_depth: int | None = None) -> RewriteSummary | None:
    """Trims the AI data file at `path` in place (atomically, keeping its
    owner and mode): with `min_depth`, drops every entry shallower than it;
    over `budget`, keeps the most valuable entries that fit (the prune's
    order: deepest first). None, and the file untouched, when there is
    nothing to do. The caller holds the file's lock."""
    if min_depth is None and not over_budget(path, budget):
        return None
    fits = budget if over_budget(path, budget) else None
    return prune(path, path, min_depth=min_depth, max_bytes=fits)


def describe_trim(summary: RewriteSummary, budget: int | None) -> str:
    """What a trim dropped, and why: "dropped 1,740 shallower entries
    (57.8 kB) to stay within the AI data budget of 20.0 kB"."""
    why = "" if budget is None else f" to stay within the AI data budget of {format_bytes(budget)}"
    dropped = format_bytes(summary.bytes_in - summary.bytes_out)
    return f"dropped {summary.records_dropped:,} shallower entries ({dropped}){why}"
