"""`batch`: work that outgrows one search, spread over processes or a cluster.

    batch analyse INPUTS... --depth N | --seconds S --out FILE
        judges every move of every game: best moves, value, the value of the
        move played and its loss; JSON Lines, CSV or Parquet by the suffix,
        with a summary per game and per player beside it
    batch book --plies P --depth N [--from INPUTS...]
        searches every position within P plies of the start (or of the
        games) and merges what the searches found into the AI data file

Both run on local worker processes (`--workers`, all cores by default) or
on a Dask cluster (`--scheduler tcp://HOST:PORT`), show their progress, stop
cleanly on Ctrl-C, and pick up where they stopped when run again.
Exit status: 0 done, 1 some chunks failed, 2 bad usage (inputs holding no
game among it), 130 interrupted.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from flipcore.apps.batch.book import BOOK_MIN_DEPTH, game_positions, reachable_positions
from flipcore.apps.batch.executors import ClusterUnavailable, DaskExecutor, Executor, LocalExecutor
from flipcore.formats.collection import Collection
from flipcore.formats.inputs import read_inputs
from flipcore.apps.batch.jobs import Budget
from flipcore.apps.batch.output import check_format, write_atomically, write_rows
from flipcore.apps.batch.run import Coordinator, RunConflict, RunResult, Work
from flipcore.apps.batch.rundir import RunDir
from flipcore.apps.batch.summary import Summary, format_summary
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
        "--workers", type=positive_int_arg, default=None, help="local worker processes (default: one per core)"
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


def add_arguments(parser: argparse.ArgumentParser) -> None:
    actions = parser.add_subparsers(dest="batch_command", metavar="ACTION", required=True)
    analyse = actions.add_parser(
        "analyse", aliases=["analyze"], help="judge every move of a game collection", description="judge every move of a game collection"
    )
    analyse.add_argument(
        "inputs", nargs="+", type=Path, metavar="INPUT", help="record files (one game per line), .wtb or .ggf"
    )
    budget = analyse.add_mutually_exclusive_group(required=True)
    budget.add_argument("--depth", type=depth_arg, help="search depth in plies")
    budget.add_argument("--seconds", type=seconds_arg, metavar="S", help=f"instead of a depth, per position: {SECONDS_HELP} (results then depend on timing)")
    analyse.add_argument("--out", type=Path, required=True, metavar="FILE", help="output: .jsonl, .csv or .parquet")
    analyse.add_argument(
        "--blunder", type=float, default=50.0, metavar="LOSS", help="loss counted as a blunder (default 50)"
    )
    add_ai_data_options(analyse)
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


def _executor(args: argparse.Namespace) -> Executor:
    if args.scheduler is not None:
        try:
            import distributed  # noqa: F401
        except ImportError:
            raise UsageError("--scheduler needs the distributed package (pip install 'flipcore[cluster]')") from None
        return DaskExecutor(args.scheduler)
    return LocalExecutor(args.workers)


def _read(paths: list[Path]) -> Collection:
    """The games of the inputs, each problem reported; StartupError when
    there is no game at all, so that nothing is run and no empty result
    stands for a finished one."""
    collection = read_inputs(paths)
    for problem in collection.problems:
        print(f"skipped: {problem}", file=sys.stderr)
    if not collection.games:
        raise StartupError("no game could be read")
    print(collection.summary(), file=sys.stderr)
    return collection


def _execute(
    work: Work, run_dir: RunDir, target: Path, args: argparse.Namespace, *, min_depth: int | None = None
) -> RunResult:
    """Runs `work`; what it merges into `target` is then trimmed to the
    budget (and to `min_depth`), under the file's lock."""
    from flipcore.aidata import AiDataLock, AiDataLocked, AiDataTargetError, check_target
    from flipcore.aidata.budget import describe_trim, trim_to_budget

    try:
        report = check_target(target, write=work.save_table)
        budget = args.ai_data_budget
        print(describe_ai_data_file(target, report, writable=work.save_table, budget=budget), file=sys.stderr)
        executor = _executor(args)
        coordinator = Coordinator(work, run_dir, target, executor, restart=args.restart)
        if not work.save_table:
            return coordinator.run()
        with AiDataLock(target):
            result = coordinator.run()
            trimmed = trim_to_budget(target, budget, min_depth=min_depth) if result.merged else None
        if trimmed is not None and trimmed.records_dropped:
            print(f"{target}: {describe_trim(trimmed, budget)}", file=sys.stderr)
        return result
    except (AiDataTargetError, AiDataLocked, RunConflict, ClusterUnavailable) as e:
        raise UsageError(str(e)) from None


def _report(result: RunResult, run_dir: RunDir, keep: bool) -> int:
    if result.interrupted:
        print(
            f"interrupted: {len(result.finished)} of {result.chunks} chunks done"
            f"{' and merged' if result.merged else ''}; run the same command again to finish",
            file=sys.stderr,
        )
        return 130
    if result.failed:
        print(f"{len(result.failed)} of {result.chunks} chunks failed; run again to retry them", file=sys.stderr)
        return 1
    if not keep:
        run_dir.remove()
    return 0


def _budget(depth: int | None, seconds: float | None) -> Budget:
    try:
        return Budget(depth=depth, seconds=seconds)
    except ValueError as e:
        raise UsageError(str(e)) from None


def run_analyse(args: argparse.Namespace) -> int:
    out: Path = args.out
    try:
        check_format(out)
    except ValueError as e:
        raise UsageError(str(e)) from None
    target = ai_data_path(args)
    budget = _budget(args.depth, args.seconds)
    collection = _read(args.inputs)
    work = Work("analyse", budget, games=collection.games, save_table=not args.no_save)
    run_dir = RunDir.beside(out)
    result = _execute(work, run_dir, target, args)
    if not result.interrupted:
        _write_analysis(out, result, collection, args.blunder)
    return _report(result, run_dir, args.keep_parts)


def _write_analysis(out: Path, result: RunResult, collection: Collection, blunder: float) -> None:
    """The rows into `out` and the summary beside it, in one pass over the rows."""
    tally = Summary(blunder)

    def tallied() -> Iterator[list[dict[str, Any]]]:
        for rows in result.row_batches():
            for row in rows:
                tally.add(row)
            yield rows

    written = write_rows(out, tallied())
    summary = tally.result()
    summary["inputs"] = {
        "games": len(collection.games),
        "skipped": len(collection.problems),
        "problems": [str(p) for p in collection.problems],
    }
    summary_path = out.with_name(out.stem + ".summary.json")
    text = json.dumps(summary, indent=1) + "\n"

    def write_summary(tmp: str) -> None:
        Path(tmp).write_text(text, encoding="utf-8")

    write_atomically(summary_path, write_summary)
    print(format_summary(summary))
    print(f"{written} positions written to {out}; summary in {summary_path}", file=sys.stderr)


def run_book(args: argparse.Namespace) -> int:
    target = ai_data_path(args)
    if args.sources is not None:
        positions = game_positions(_read(args.sources).games, args.plies)
    else:
        positions = reachable_positions(args.plies)
    print(f"{len(positions)} positions to search at depth {args.depth}", file=sys.stderr)
    work = Work("book", _budget(args.depth, None), positions=positions)
    run_dir = RunDir.beside(target)
    # A book shallower than the floor keeps its own depth's entries.
    result = _execute(work, run_dir, target, args, min_depth=min(args.min_depth, args.depth))
    if result.merged:
        print(f"merged {len(result.finished)} of {result.chunks} chunks into {target}", file=sys.stderr)
    return _report(result, run_dir, args.keep_parts)
