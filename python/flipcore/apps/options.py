"""The options the subcommands share, and the engine they open.

Argument types for argparse (depths, counts, seconds, sides, sizes), the AI
data options (`--ai-data PATH`, `--no-save`, `--ai-data-budget SIZE`) and
`open_engine`, which checks the
AI data file at start-up and opens the Engine on it, so that a bad file ends
the command in one line before any game starts. The words of a file's
description ("AI data: …") live here; those of a load under way in
`flipcore.aidata.progress.describe_load`.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import TextIO

from flipcore.aidata.budget import DEFAULT_BUDGET_BYTES, describe_budget, parse_budget
from flipcore.aidata import FileReport
from flipcore.aidata.progress import LINE_SECONDS, QUIET_SECONDS, describe_load, format_bytes
from flipcore.engine.ai_data_session import default_ai_data_path
from flipcore.engine.endgame import EXACT_EMPTIES
from flipcore.engine.limits import check_exact_empties, depth_refusal, is_depth, is_seconds, seconds_refusal
from flipcore.engine.local_engine import Engine
from flipcore.game.notation import parse_side
from flipcore.game.position import Move
from flipcore.game.record import RecordError, parse_record, replay
from flipcore.engine.worker import LoadProgress, WorkerEngine
from flipcore.engine.worker.periodic_save import SAVE_EVERY_SECONDS


class UsageError(Exception):
    """Bad usage found after parsing; reported like an argparse error (exit 2)."""


class StartupError(Exception):
    """A problem with what the command was given that is reported in one line
    (exit 2), without the usage text: e.g. an --ai-data path naming no file."""


def add_ai_data_options(parser: argparse.ArgumentParser, *, exact_empties: int = EXACT_EMPTIES) -> None:
    """--ai-data, --no-save, --exact-empties (default `exact_empties`, the
    package's unless a command states a reason for its own) and the budget."""
    parser.add_argument(
        "--ai-data",
        default=None,
        metavar="PATH",
        help="AI data file (keys and transposition table); "
        "default ${XDG_DATA_HOME:-~/.local/share}/flipcore/ai-data.bin",
    )
    parser.add_argument(
        "--no-save",
        action="store_true",
        help="open the AI data file read-only: use it, take no lock, write nothing back",
    )
    add_budget_option(parser)
    # Every command that opens an engine takes its AI data options, and the
    # solver's reach with them.
    parser.add_argument(
        "--exact-empties",
        type=exact_empties_arg,
        default=exact_empties,
        metavar="N",
        help=f"solve exactly (passes included) from N empty squares on (default {exact_empties}; 0: never)",
    )


def add_budget_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--ai-data-budget",
        type=budget_arg,
        default=DEFAULT_BUDGET_BYTES,
        metavar="SIZE",
        help=f"the most the AI data file may take, e.g. 256M or 1G (default {format_bytes(DEFAULT_BUDGET_BYTES)}; "
        "0 or none: no limit); a save over it keeps the deepest entries that fit",
    )


def budget_arg(text: str) -> int | None:
    """argparse type: an AI data budget ("256M", "1G", "0"/"none": None)."""
    try:
        return parse_budget(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def ai_data_path(args: argparse.Namespace) -> Path:
    """The --ai-data path, or the default one; StartupError for an empty path
    (which would otherwise name the current directory)."""
    text: str | None = args.ai_data
    if text is None:
        return default_ai_data_path()
    if text == "":
        raise StartupError("--ai-data '' names no file")
    return Path(text)


def open_engine(args: argparse.Namespace, depth: int, *, describe: bool = True) -> Engine:
    """The Engine on the --ai-data file (read-only with --no-save), after the
    file's check; prints which file it is, its size and entries (unless not
    `describe`). Slow loads and saves are announced on stderr."""
    engine = Engine(
        ai_data_path(args),
        depth,
        autosave=not args.no_save,
        notify=to_stderr,
        exact_empties=args.exact_empties,
        budget=args.ai_data_budget,
    )
    if describe:
        print(describe_ai_data(engine))
    return engine


def open_worker_engine(args: argparse.Namespace, depth: int, *, describe: bool = True) -> WorkerEngine:
    """As `open_engine`, but the engine searches in a worker process: time
    budgets are hard limits and searches report each completed depth. A load
    of over a second shows its progress on stderr (never stdout, which is a
    protocol server's channel)."""
    engine = WorkerEngine(
        ai_data_path(args),
        depth,
        autosave=not args.no_save,
        notify=to_stderr,
        exact_empties=args.exact_empties,
        budget=args.ai_data_budget,
        on_load=LoadLine(sys.stderr),
    )
    if describe:
        print(describe_ai_data(engine))
    return engine


def describe_ai_data(engine: Engine | WorkerEngine) -> str:
    """"AI data: PATH, 1.2 MB, 3,456 entries, budget 256.0 MB" and the like."""
    return describe_ai_data_file(engine.path, engine.ai_data_report, writable=engine.autosave, budget=engine.budget)


def describe_ai_data_file(
    path: Path | None,
    report: FileReport | None,
    *,
    writable: bool,
    budget: int | None,
    read_only_because: str = "--no-save",
) -> str:
    """The "AI data: ..." line of a file that `report` (its check) describes,
    for commands that open the file without an engine (batch work); a file
    not written is said to be read-only, `read_only_because` says why."""
    if path is None or report is None:
        return "AI data: none (fresh keys, nothing saved)"
    where = os.path.abspath(path)
    if report.kind == "ai-data":
        what = f"{where}, {format_bytes(report.size_bytes)}, {report.records:,} entries"
    elif report.kind == "empty":
        what = f"{where} (empty: starts fresh)"
    else:
        what = f"{where} (new file)"
    if not writable:
        return f"AI data: {what} (read-only: {read_only_because})"
    return f"AI data: {what}, budget {describe_budget(budget)}"


def add_save_every_option(parser: argparse.ArgumentParser) -> None:
    """--save-every, for the servers: how often a long-running engine saves."""
    parser.add_argument(
        "--save-every",
        type=seconds_arg,
        default=SAVE_EVERY_SECONDS,
        metavar="S",
        help=f"save the AI data this often when something was computed (default {SAVE_EVERY_SECONDS:g} s), "
        "in the background, and always on stop",
    )


class LoadLine:
    """A worker engine's load progress as people watching a stream see it:
    nothing for a load's first QUIET_SECONDS, then on a terminal one line
    rewritten in place ("loading AI data (1.2 GB)… 45 %") and erased at the
    end, elsewhere a line every LINE_SECONDS. A replacement's load is left
    out: nothing waits for it."""

    def __init__(self, stream: TextIO, clock: Callable[[], float] = time.monotonic) -> None:
        self.stream = stream
        self._clock = clock
        self._began: float | None = None  # the load in progress began then
        self._last_line = 0.0
        self._line_open = False

    def __call__(self, progress: LoadProgress) -> None:
        if progress.why == "replacement":
            return
        now = self._clock()
        if self._began is None:
            self._began = now
        if progress.finished:
            self._began = None
            if self._line_open:
                self._write("\r\x1b[K")
                self._line_open = False
            return
        if now - self._began < QUIET_SECONDS:
            return
        text = describe_load("loading", progress.total, progress.percent, restarting=progress.why == "restart")
        if self.stream.isatty():
            self._write(f"\r{text}\x1b[K")
            self._line_open = True
        elif now - self._last_line >= LINE_SECONDS:
            self._write(f"{text}\n")
            self._last_line = now

    def _write(self, text: str) -> None:
        self.stream.write(text)
        self.stream.flush()


def to_stderr(message: str) -> None:
    """The notices of loads and saves: on stderr, one line each."""
    print(message, file=sys.stderr, flush=True)


def _int_of_one_or_more(text: str, not_a_number: str, too_small: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(not_a_number.format(text=text)) from None
    if value < 1:
        raise argparse.ArgumentTypeError(too_small.format(value=value))
    return value


def depth_arg(text: str) -> int:
    """argparse type: a search depth, a whole number from 1 to MAX_DEPTH
    (depth 0 only evaluates and finds no move to play)."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a depth") from None
    if not is_depth(value):
        raise argparse.ArgumentTypeError(depth_refusal(value))
    return value


def exact_empties_arg(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    try:
        return check_exact_empties(count)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def positive_int_arg(text: str) -> int:
    return _int_of_one_or_more(text, "{text!r} is not a number", "must be at least 1, not {value}")


# What --seconds means wherever a command takes it: a hard limit per move (or
# per position), met by playing the best move of the deepest depth completed.
SECONDS_HELP = "seconds per move, a hard limit: the answer of the deepest depth completed in time"


def seconds_arg(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not is_seconds(value):
        raise argparse.ArgumentTypeError(seconds_refusal(text))
    return value


def side_arg(text: str) -> int:
    try:
        return parse_side(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_openings_option(parser: argparse.ArgumentParser, *, default: str) -> None:
    """--openings FILE|balanced|start, as `selfplay` and `match` take it."""
    parser.add_argument(
        "--openings",
        metavar="FILE|balanced|start",
        default=default,
        help="where the games start: a file of records, one opening a line ('#' starts a comment), "
        f"'balanced' for the package's balanced openings, or 'start' (default {default}); "
        "each opening is played twice, with the colours swapped",
    )


def load_openings(choice: str | None) -> list[tuple[Move | None, ...]]:
    """The openings --openings names, each a line of moves with its passes as None."""
    if choice == "start":
        return [()]
    if choice is None or choice == "balanced":
        from flipcore.game import openings

        return [_with_passes(tuple(o.moves)) for o in openings.balanced()]
    path = Path(choice)
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except OSError as e:
        raise UsageError(f"argument --openings: {e.strerror}: {choice}") from None
    found: list[tuple[Move | None, ...]] = []
    for number, line in enumerate(lines, start=1):
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        try:
            game = replay(parse_record(text))
        except RecordError as e:
            raise UsageError(f"argument --openings: {choice} line {number}: {e}") from None
        found.append(_with_passes(game.moves))
    if not found:
        raise UsageError(f"argument --openings: {choice} holds no opening")
    return found


def _with_passes(squares: tuple[Move, ...]) -> tuple[Move | None, ...]:
    from flipcore.formats.ggf import GgfGame

    return tuple(m.square for m in GgfGame.from_moves(squares).moves)
