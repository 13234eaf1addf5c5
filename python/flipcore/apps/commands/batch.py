"""`batch`: work that outgrows one search, spread over processes or a cluster.

    batch analyse INPUTS... --depth N | --seconds S --out FILE [--save]
        judges every move of every game: best moves, value, the value of the
        move played and its loss; JSON Lines, CSV or Parquet by the suffix,
        with per-player and per-game tables and a JSON summary beside it
        (docs/batch.md describes every column). The AI data file gives the
        searches their keys; nothing is saved into it unless --save is given.
    batch book --plies P --depth N [--from INPUTS...]
        searches every position within P plies of the start (or of the
        games) and merges what the searches found into the AI data file

Both run on local worker processes (`--workers`, one per core the process
may use by default) or on a Dask cluster (`--scheduler tcp://HOST:PORT`),
show their progress, stop cleanly on Ctrl-C, and pick up where they stopped
when run again.

Everything that can be checked is checked before the first search, each
failure one line on stderr with exit status 2: the inputs (missing or
unreadable files, files holding no game), the output path, the AI data
file and its lock, the run directory's lock (one run per output) and its
manifest. Exit status: 0 done, 1 some work is missing (chunks that failed,
an output or AI data file that could not be written: what is missing is
listed), 2 bad usage, 130 interrupted.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from collections.abc import Callable, Iterator
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import Any

from flipcore.apps.batch.book import BOOK_MIN_DEPTH, game_positions, reachable_positions
from flipcore.apps.batch.executors import ClusterUnavailable, DaskExecutor, Executor, LocalExecutor
from flipcore.apps.batch.jobs import Budget
from flipcore.apps.batch.output import check_format, write_atomically, write_rows
from flipcore.apps.batch.run import Coordinator, RunConflict, RunResult, Work
from flipcore.apps.batch.rundir import RunDir, RunDirError, input_stamp
from flipcore.apps.batch.summary import GAME_SCHEMA, PLAYER_SCHEMA, Summary, format_summary
from flipcore.engine.endgame import EXACT_EMPTIES
from flipcore.apps.options import (
    SECONDS_HELP,
    StartupError,
    UsageError,
    add_ai_data_options,
    add_budget_option,
    describe_ai_data_file,
    ai_data_path,
    depth_arg,
    positive_int_arg,
    seconds_arg,
)
from flipcore.formats.collection import Collection
from flipcore.formats.inputs import UnreadableInput, read_inputs


def _plies_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of plies") from None
    if not 0 <= value <= 60:
        raise argparse.ArgumentTypeError(f"the plies must be 0..60, not {value}")
    return value


def _common(parser: argparse.ArgumentParser) -> None:
    where = parser.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=positive_int_arg,
        default=None,
        help="local worker processes (default: one per core this process may use)",
    )
    where.add_argument(
        "--scheduler", metavar="tcp://HOST:PORT", default=None, help="run on the Dask cluster of this scheduler"
    )
    parser.add_argument(
        "--restart", action="store_true", help="discard an unfinished run's work instead of resuming it"
    )
    parser.add_argument(
        "--keep-parts", action="store_true", help="keep the run directory (manifest, parts) after a finished run"
    )


# Batch analysis solves every position within the solver's reach, and near the
# end of a game a solve costs more than the depth-6 search it replaces: at the
# package's 18 empty squares a depth-6 run of real games takes about 4.4 times
# as long, at 14 about 1.1 times (40 WTHOR games on one worker: 3.65 s at 18,
# 1.40 s at 16, 0.94 s at 14, 0.83 s without). `--exact-empties` takes it further.
ANALYSE_EXACT_EMPTIES = 14


def add_arguments(parser: argparse.ArgumentParser) -> None:
    actions = parser.add_subparsers(dest="batch_command", metavar="ACTION", required=True)
    analyse = actions.add_parser(
        "analyse", aliases=["analyze"], help="judge every move of a game collection", description="judge every move of a game collection"
    )
    analyse.add_argument(
        "inputs", nargs="+", type=Path, metavar="INPUT", help="record files (one game per line), WTHOR or GGF files"
    )
    budget = analyse.add_mutually_exclusive_group(required=True)
    budget.add_argument("--depth", type=depth_arg, help="search depth in plies")
    budget.add_argument("--seconds", type=seconds_arg, metavar="S", help=f"instead of a depth, per position: {SECONDS_HELP} (results then depend on timing)")
    analyse.add_argument("--out", type=Path, required=True, metavar="FILE", help="output: .jsonl, .csv or .parquet")
    analyse.add_argument(
        "--blunder", type=float, default=50.0, metavar="LOSS", help="heuristic loss counted as a blunder (default 50)"
    )
    analyse.add_argument(
        "--blunder-discs",
        type=float,
        default=4.0,
        metavar="DISCS",
        help="loss in discs counted as a blunder where values are exact (default 4)",
    )
    add_ai_data_options(analyse, exact_empties=ANALYSE_EXACT_EMPTIES)
    analyse.add_argument(
        "--save", action="store_true", help="merge what the searches found into the AI data file (default: do not)"
    )
    _common(analyse)
    analyse.set_defaults(batch_run=run_analyse, parser=analyse)

    book = actions.add_parser(
        "book", help="fill the AI data file ahead of play", description="fill the AI data file ahead of play"
    )
    book.add_argument("--plies", type=_plies_arg, required=True, help="positions within this many moves")
    book.add_argument("--depth", type=depth_arg, required=True, help="search depth in plies")
    book.add_argument(
        "--from",
        dest="sources",
        nargs="+",
        type=Path,
        default=None,
        metavar="INPUT",
        help="the first plies of these games instead of every position",
    )
    book.add_argument(
        "--ai-data",
        default=None,
        metavar="PATH",
        help="AI data file into which the searches' tables are merged; "
        "default ${XDG_DATA_HOME:-~/.local/share}/flipcore/ai-data.bin",
    )
    add_budget_option(book)
    book.add_argument(
        "--min-depth",
        type=depth_arg,
        default=BOOK_MIN_DEPTH,
        metavar="N",
        help=f"keep only the entries of at least this depth, or of --depth if less "
        f"(default {BOOK_MIN_DEPTH}: shallower ones are cheap to search again)",
    )
    _common(book)
    book.set_defaults(batch_run=run_book, parser=book)


def run(args: argparse.Namespace) -> int:
    code: int = args.batch_run(args)
    return code


def say(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- checks before the run


def check_output(out: Path) -> None:
    """StartupError unless `out` can be written as the rows file: a known
    suffix, not a directory nor another kind of file, below a directory
    that exists (or can be made) and can be written."""
    try:
        check_format(out)
    except ValueError as e:
        raise StartupError(str(e)) from None
    if out.is_dir():
        raise StartupError(f"--out {out} is a directory; give a file name in it, such as {out / 'analysis.jsonl'}")
    if out.exists() and not out.is_file():
        raise StartupError(f"--out {out} is not a regular file")
    ancestor = out.parent
    while not ancestor.exists() and ancestor != ancestor.parent:
        ancestor = ancestor.parent
    if ancestor.exists() and not ancestor.is_dir():
        raise StartupError(f"--out {out}: {ancestor} is a file, not a directory")
    if not os.access(ancestor if ancestor.exists() else Path.cwd(), os.W_OK | os.X_OK):
        raise StartupError(f"--out {out}: cannot write in {ancestor}")


class _Ticker:
    """Reading progress: a line at the start, then at most one a second."""

    def __init__(self, files: int) -> None:
        self.count = 0
        self._last = time.monotonic()
        say(f"reading and checking the games of {files} input{'s' if files != 1 else ''}...")

    def tick(self, games: int) -> None:
        self.count += games
        now = time.monotonic()
        if now - self._last >= 1.0:
            self._last = now
            say(f"reading: {self.count} games checked")


def _read(paths: list[Path], run_dir: RunDir | None) -> Collection:
    """The games of the inputs (from the run directory's cache when the
    inputs are unchanged), each problem and note reported; StartupError
    for an input that cannot be read and when there is no game at all, so
    that nothing is run and no empty result stands for a finished one."""
    stamp = input_stamp(paths)
    collection = run_dir.cached_inputs(stamp) if run_dir is not None else None
    if collection is not None:
        say(f"inputs unchanged since the last attempt: {collection.summary()} (as checked then)")
    else:
        ticker = _Ticker(len(paths))
        try:
            collection = read_inputs(paths, ticker.tick)
        except UnreadableInput as e:
            raise StartupError(str(e)) from None
        for problem in collection.problems:
            say(f"skipped: {problem}")
        for note in collection.notes:
            say(f"note: {note}")
        if not collection.games:
            raise StartupError("no game could be read")
        say(collection.summary())
        if run_dir is not None:
            run_dir.cache_inputs(stamp, collection)
    return collection


@contextmanager
def _held(
    run_dir: RunDir, target: Path, save: bool, restart: bool, budget: int | None = None
) -> Iterator[None]:
    """The run directory's lock and its manifest checked (unless it is to be
    discarded), and the AI data file checked (and locked when it is
    written), for the whole run; each refusal one line. A run that stops
    before any work leaves no run directory behind."""
    from flipcore.aidata import AiDataLock, AiDataLocked, AiDataTargetError, check_target

    with ExitStack() as stack:
        try:
            report = check_target(target, write=save)
            if save:
                stack.enter_context(AiDataLock(target))
            lock = stack.enter_context(run_dir.lock())
        except (AiDataTargetError, AiDataLocked, RunDirError) as e:
            raise StartupError(str(e)) from None
        if not restart:
            try:
                run_dir.load()
            except RunDirError as e:
                lock.release()
                raise StartupError(str(e)) from None
        # Said once the run may go ahead, so that a refusal stays one line.
        # Batch analysis merges nothing into the file unless asked to.
        why = "nothing is merged into it without --save"
        say(describe_ai_data_file(target, report, writable=save, budget=budget, read_only_because=why))
        try:
            yield
        finally:
            if run_dir.holds_no_work():
                run_dir.remove()
            lock.release()


def _executor(args: argparse.Namespace) -> Executor:
    if args.scheduler is not None:
        try:
            import distributed  # noqa: F401
        except ImportError:
            raise UsageError("--scheduler needs the distributed package (pip install 'flipcore[cluster]')") from None
        executor = DaskExecutor(args.scheduler)
        try:
            dashboard = executor.dashboard()
        except ClusterUnavailable as e:
            raise StartupError(str(e)) from None
        say(f"dashboard: {dashboard}" if dashboard else "the cluster has no dashboard")
        return executor
    return LocalExecutor(args.workers)


def _coordinate(
    work: Work,
    run_dir: RunDir,
    target: Path,
    args: argparse.Namespace,
    write_output: Callable[[RunResult], None] | None = None,
    *,
    min_depth: int | None = None,
) -> RunResult:
    """Runs `work` (under the locks `_held` took); what it merges into
    `target` is then trimmed to the budget (and to `min_depth`)."""
    from flipcore.aidata.budget import describe_trim, trim_to_budget

    try:
        coordinator = Coordinator(work, run_dir, target, _executor(args), restart=args.restart)
        result = coordinator.run(write_output)
    except (RunConflict, ClusterUnavailable, RunDirError) as e:
        raise StartupError(str(e)) from None
    if work.save_table and result.merged:
        budget = args.ai_data_budget
        trimmed = trim_to_budget(target, budget, min_depth=min_depth)
        if trimmed is not None and trimmed.records_dropped:
            say(f"{target}: {describe_trim(trimmed, budget)}")
    return result


def _report(result: RunResult, run_dir: RunDir, keep: bool, written: bool = True) -> int:
    if result.interrupted:
        say(
            f"interrupted: {len(result.finished)} of {result.chunks} chunks done"
            f"{' and merged' if result.merged else ''}; run the same command again to finish"
        )
        return 130
    trouble = False
    unfinished = result.chunks - len(result.finished)
    if unfinished:
        unstarted = unfinished - len(result.failed)
        left = f", {unstarted} not started" if unstarted else ""
        say(f"{len(result.failed)} of {result.chunks} chunks failed{left}; run again to do them")
        trouble = True
    if result.merge_error is not None:
        say(
            f"the AI data file could not be written ({result.merge_error}); the work is kept in {run_dir.path}: "
            "run again to merge it, or with --no-save to finish without saving"
        )
        trouble = True
    if not written:
        trouble = True
    if trouble:
        return 1
    if not keep:
        run_dir.remove()
    return 0


def _budget(depth: int | None, seconds: float | None, exact_empties: int = EXACT_EMPTIES) -> Budget:
    try:
        return Budget(depth=depth, seconds=seconds, exact_empties=exact_empties)
    except ValueError as e:
        raise UsageError(str(e)) from None


# ---------------------------------------------------------------- analyse


def run_analyse(args: argparse.Namespace) -> int:
    out: Path = args.out
    if args.save and args.no_save:
        raise UsageError("--save and --no-save contradict each other")
    check_output(out)
    target = ai_data_path(args)
    budget = _budget(args.depth, args.seconds, args.exact_empties)
    run_dir = RunDir.beside_rows(out)
    with _held(run_dir, target, args.save, args.restart, args.ai_data_budget):
        collection = _read(args.inputs, run_dir)
        work = Work("analyse", budget, games=collection.games, save_table=args.save)
        written = [False]

        def write_output(result: RunResult) -> None:
            written[0] = _write_analysis(out, result, collection, args, run_dir)

        result = _coordinate(work, run_dir, target, args, write_output)
        return _report(result, run_dir, args.keep_parts, written[0] or result.interrupted)


# Missing games named on stderr, at most; the summary lists every one.
MISSING_LINES = 50


def table_path(out: Path, name: str) -> Path:
    """Where a summary table goes: beside the rows, Parquet beside Parquet, else CSV."""
    suffix = ".parquet" if out.suffix.lower() == ".parquet" else ".csv"
    return out.with_name(f"{out.stem}.{name}{suffix}")


def _missing(result: RunResult, collection: Collection) -> list[dict[str, Any]]:
    """The games of the chunks not finished, with why."""
    unstarted = "not run: the disk was full" if result.disk_full else "not run"
    reasons = {i: result.failed.get(index, unstarted) for index, r in enumerate(result.chunk_items) for i in r}
    return [
        {
            "game": i + 1,
            "source": collection.games[i].source,
            "number": collection.games[i].number,
            "reason": reasons[i],
        }
        for i in result.missing_items()
    ]


def _write_analysis(out: Path, result: RunResult, collection: Collection, args: argparse.Namespace, run_dir: RunDir) -> bool:
    """The rows into `out`, the tables and the summary beside it, in one pass
    over the rows; the games missing listed on stderr and in the summary.
    False when something could not be written (said on stderr)."""
    tally = Summary(args.blunder, args.blunder_discs)

    def tallied() -> Iterator[list[dict[str, Any]]]:
        for rows in result.row_batches():
            for row in rows:
                tally.add(row)
            yield rows

    missing = _missing(result, collection)
    for game in missing[:MISSING_LINES]:
        say(f"missing: game {game['game']} ({game['source']} #{game['number']}): {game['reason']}")
    if len(missing) > MISSING_LINES:
        say(f"missing: {len(missing) - MISSING_LINES} more games (the summary lists them all)")
    written_ok = True
    count = 0
    if result.row_files:
        try:
            count = write_rows(out, tallied())
        except OSError as e:
            say(f"error: cannot write {out}: {e.strerror or e}; the rows are kept in {run_dir.path}: run again")
            return False
    else:
        say(f"no game was analysed: {out} is not written")
        written_ok = False
    summary = tally.result()
    summary["complete"] = not missing
    summary["missing"] = missing
    summary["inputs"] = {
        "games": len(collection.games),
        "skipped": len(collection.problems),
        "problems": [str(p) for p in collection.problems],
        "notes": [str(n) for n in collection.notes],
    }
    summary_path = out.with_name(out.stem + ".summary.json")
    text = json.dumps(summary, indent=1) + "\n"

    def write_summary(tmp: str) -> None:
        Path(tmp).write_text(text, encoding="utf-8")

    try:
        write_rows(table_path(out, "players"), [summary["players"]], PLAYER_SCHEMA)
        write_rows(table_path(out, "games"), [summary["games"]], GAME_SCHEMA)
        write_atomically(summary_path, write_summary)
    except OSError as e:
        say(f"error: cannot write the summary beside {out}: {e.strerror or e}")
        return False
    print(format_summary(summary))
    if written_ok:
        tail = f"; {len(missing)} games missing (listed above and in the summary)" if missing else ""
        say(f"{count} positions written to {out}; summary in {summary_path}{tail}")
    return written_ok


# ---------------------------------------------------------------- book


def run_book(args: argparse.Namespace) -> int:
    target = ai_data_path(args)
    run_dir = RunDir.beside(target)
    with _held(run_dir, target, True, args.restart, args.ai_data_budget):
        if args.sources is not None:
            positions = game_positions(_read(args.sources, None).games, args.plies)
        else:
            positions = reachable_positions(args.plies)
        say(f"{len(positions)} positions to search at depth {args.depth}")
        work = Work("book", _budget(args.depth, None), positions=positions)
        # A book shallower than the floor keeps its own depth's entries.
        result = _coordinate(work, run_dir, target, args, min_depth=min(args.min_depth, args.depth))
        if result.merged:
            say(f"merged {len(result.finished)} of {result.chunks} chunks into {target}")
        return _report(result, run_dir, args.keep_parts)
