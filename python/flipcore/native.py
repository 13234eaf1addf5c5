"""The one door to the compiled modules.

Everything in the package that needs native code asks this module: the
engine `_flipcore`, whose three calls are used exactly as the module defines
them, and the package's own helpers beside it: `_flipcore_aidata`, the AI
data file tools, `_flipcore_endgame`, the exact endgame solver, and
`_flipcore_rules`, the rules on bitboards. One place knows which compiled modules exist and how the
package calls them, and a test checks that nothing else imports them.
"""

from __future__ import annotations

import contextlib
import math
import os
from collections.abc import Iterator, Sequence
from pathlib import Path

import _flipcore
import _flipcore_aidata
import _flipcore_endgame
import _flipcore_rules

# The AI data file tools (inspect, repair, merge, prune, read_keys, ContentError).
aidata_tools = _flipcore_aidata

# The exact solver: solve(own, opp, seconds=, all_moves=), SolveTimeout, PASS.
endgame_solver = _flipcore_endgame

# The rules on bitboards behind flipcore.game.rules and Position.
rules_native = _flipcore_rules

def search(
    board: Sequence[Sequence[int]], to_move: int, depth: int, alpha: float = -math.inf, beta: float = math.inf
) -> tuple[list[tuple[int, int]], float]:
    """One `minimax_moves` call: the moves it lists (a fresh list) and the
    position's value at `depth`. `board` is 8 rows of 8 cells, [row][col].
    The window is the full one, -inf..+inf, but for batch analysis's root
    searches (flipcore.engine.search.judgement): a value strictly inside
    alpha..beta is the position's, one at or beyond an end only bounds it."""
    answer = _flipcore.minimax_moves(board, to_move, depth, alpha, beta)
    return answer["moves"], answer["val"]


def load(path: bytes) -> None:
    """`init`: the file's keys and table, or fresh keys and an empty table
    when it cannot be read as AI data."""
    _flipcore.init(path)


def save(path: bytes) -> None:
    """`save`: the keys and the whole table to `path` (nothing on failure)."""
    _flipcore.save(path)


@contextlib.contextmanager
def watch_load(
    path: bytes, total: int, line: str, *, fd: int = 2, quiet: float = 1.0, interval: float = 0.1,
    plain_interval: float = 5.0,
) -> Iterator[None]:
    """While the block runs (a `load` of `path`, which holds the interpreter
    lock throughout), a native thread of `_flipcore_aidata` writes the load's
    progress to `fd`: `line` with "{percent}" replaced by how far this
    process has read the file of `total` bytes; nothing within `quiet`
    seconds, then on a terminal one line rewritten every `interval`
    (erased at the end), elsewhere a line every `plain_interval`. Nothing
    is written once the block has ended."""
    watch = _flipcore_aidata.LoadWatch(path, total, line, fd, quiet, interval, plain_interval)
    try:
        yield
    finally:
        watch.stop()


def read_position(pid: int, path: bytes) -> int | None:
    """How far process `pid` has read the file at `path` (the furthest of its
    descriptors of it), or None when it has none open."""
    position = _flipcore_aidata.read_position(pid, path)
    return None if position < 0 else position


def empty_table() -> None:
    """Fresh keys and an empty table: `init` of a path that names no file."""
    _flipcore.init(b"")


def module_directory() -> Path | None:
    """Where `_flipcore` was loaded from (None for a built-in module)."""
    return Path(_flipcore.__file__).resolve().parent if getattr(_flipcore, "__file__", None) else None


def fspath(path: str | os.PathLike[str]) -> bytes:
    """A path as the module takes it: bytes, in the file system's encoding."""
    return os.fsencode(path)
