"""AI data file tools: inspect, repair, merge and prune, file to file."""

from collections.abc import Callable, Sequence
from typing import Literal, TypedDict, type_check_only

Path = str | bytes
ProgressCallback = Callable[[int, int], object] | None

class ContentError(ValueError):
    """A file whose content the operation cannot work with."""

@type_check_only
class _Inspection(TypedDict):
    verdict: Literal["intact", "not-ai-data", "damaged"]
    reason: str
    size_bytes: int
    records: int
    declared_records: int
    records_end: int
    trailing_bytes: int
    depth_histogram: dict[int, int]
    exact: int
    lower: int
    upper: int
    other_flags: int
    off_board_moves: int
    keys: bytes | None
    first_bytes: bytes

@type_check_only
class _Rewrite(TypedDict):
    records_in: int
    records_out: int
    bytes_in: int
    bytes_out: int

def inspect(path: Path, progress: ProgressCallback = None) -> _Inspection:
    """Judge a file and count what it holds; one streaming pass."""

def read_keys(path: Path) -> bytes:
    """The 1040 key bytes of a file with a complete header."""

def repair(source: Path, target: Path, progress: ProgressCallback = None) -> _Rewrite:
    """Write the complete records before any damage to a new file."""

def header_only_copy(source: Path, target: Path) -> _Rewrite:
    """Write a file with the source's keys and no entries."""

def merge(sources: Sequence[Path], target: Path, progress: ProgressCallback = None) -> _Rewrite:
    """Merge files that share their keys into one."""

def prune(
    source: Path,
    target: Path,
    min_depth: int | None = None,
    max_bytes: int | None = None,
    progress: ProgressCallback = None,
) -> _Rewrite:
    """Keep the entries of at least a depth, or the deepest that fit in a size."""

def read_position(pid: int, path: Path) -> int:
    """How far a process has read a file: the furthest position of its descriptors of it, or -1."""

class LoadWatch:
    """Shows the progress of this process's load of a file (load_watch.hpp)."""

    def __init__(
        self,
        path: Path,
        total: int,
        line: str,
        fd: int = 2,
        quiet: float = 1.0,
        interval: float = 0.1,
        plain_interval: float = 5.0,
    ) -> None: ...
    def stop(self) -> None:
        """End the watch; nothing is written after it returns."""
    @property
    def lines(self) -> int:
        """The progress lines written so far."""
