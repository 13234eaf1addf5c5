"""`ai-data`: look after AI data files.

  info [FILE]                 what the file holds: entries by depth and flag, size, keys
  verify [FILE]               exit 1 unless the file is intact AI data with on-board moves
  repair [FILE] [-o OUT]      keep the complete records before any damage
  merge FILE... -o OUT        one file from several with the same keys
  prune [FILE] (--min-depth D | --max-size SIZE) [-o OUT]

FILE defaults to the engine's AI data file. Without -o, repair and prune
replace FILE (atomically, and only while no engine has it open). Exit status:
0 done, 1 the file is not as it should be or cannot be written, 2 bad usage.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Callable
from dataclasses import asdict
from pathlib import Path

from flipcore.aidata import (
    AiDataError,
    AiDataLock,
    FileReport,
    RewriteSummary,
    inspect,
    merge,
    prune,
    repair,
)
from flipcore.aidata.budget import parse_size
from flipcore.aidata.progress import ByteProgress, format_bytes
from flipcore.aidata.rewrite import output_path
from flipcore.apps.options import UsageError
from flipcore.engine.ai_data_session import default_ai_data_path



def size_arg(text: str) -> int:
    """argparse type: a size in bytes (`parse_size`: 500M, 2G, 512MiB)."""
    try:
        return parse_size(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def depth_floor_arg(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a depth") from None
    if not 0 <= value <= 64:
        raise argparse.ArgumentTypeError(f"the depth must be 0 to 64, not {value}")
    return value


def add_arguments(parser: argparse.ArgumentParser) -> None:
    actions = parser.add_subparsers(dest="action", metavar="ACTION", required=True)

    def action(name: str, summary: str, run: Callable[[argparse.Namespace], int]) -> argparse.ArgumentParser:
        sub = actions.add_parser(name, help=summary, description=summary)
        sub.set_defaults(action_run=run, parser=sub)
        return sub

    def file_argument(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("file", nargs="?", type=Path, help="AI data file (default: the engine's)")

    info = action("info", "show what an AI data file holds", run_info)
    file_argument(info)
    info.add_argument("--json", action="store_true", help="print the report as JSON")
    file_argument(action("verify", "check that a file is intact AI data whose moves are on the board", run_verify))
    fix = action("repair", "keep the complete records before the damage of a damaged file", run_repair)
    file_argument(fix)
    fix.add_argument("-o", "--output", type=Path, help="write here instead of replacing FILE")
    join = action("merge", "merge AI data files that share their keys", run_merge)
    join.add_argument("files", nargs="+", type=Path, metavar="FILE")
    join.add_argument("-o", "--output", type=Path, required=True, help="the merged file")
    cut = action("prune", "keep the deeper entries only", run_prune)
    file_argument(cut)
    cut.add_argument("--min-depth", type=depth_floor_arg, metavar="D", help="keep entries of depth D or more")
    cut.add_argument("--max-size", type=size_arg, metavar="SIZE", help="keep the deepest entries that fit, e.g. 500M")
    cut.add_argument("-o", "--output", type=Path, help="write here instead of replacing FILE")


def run(args: argparse.Namespace) -> int:
    action: Callable[[argparse.Namespace], int] = args.action_run
    return action(args)


def _fail(message: str) -> int:
    print(f"ai-data: {message}", file=sys.stderr)
    return 1


def _os_error(e: OSError) -> str:
    """An OSError in one line: the file, then why (no errno number)."""
    reason = e.strerror or str(e)
    return f"{e.filename}: {reason}" if e.filename else reason


def _source(args: argparse.Namespace, must_exist: bool = True) -> Path:
    path: Path = args.file if args.file is not None else default_ai_data_path()
    if must_exist and not (path.exists() or path.is_symlink()):
        raise UsageError(f"{str(path)!r} does not exist")
    return path


def _inspect(path: Path) -> FileReport:
    with ByteProgress(f"reading {path}") as progress:
        return inspect(path, progress)


def run_info(args: argparse.Namespace) -> int:
    report = _inspect(_source(args))
    if args.json:
        print(json.dumps(asdict(report), indent=2))
        return 0
    for line in describe(report):
        print(line)
    return 0


def describe(report: FileReport) -> list[str]:
    """The lines of `info`."""
    lines = [f"{report.path}: {report.reason}"]
    if report.kind not in ("ai-data", "damaged"):
        return lines
    lines.append(f"  size      {format_bytes(report.size_bytes)} ({report.size_bytes:,} bytes)")
    lines.append(f"  entries   {report.records:,} complete of {report.declared_records:,} declared")
    lines.append(
        f"  flags     exact {report.exact:,}  lower {report.lower:,}  upper {report.upper:,}"
        f"  other {report.other_flags:,}"
    )
    if report.depth_histogram:
        lines.append("  depths    " + "  ".join(f"{d}: {n:,}" for d, n in sorted(report.depth_histogram.items())))
    lines.append(f"  off-board {report.off_board_moves:,} entries with a move outside the board")
    if report.keys_digest:
        lines.append(f"  keys      sha256 {report.keys_digest}")
    return lines


def run_verify(args: argparse.Namespace) -> int:
    report = _inspect(_source(args))
    problems = []
    if report.kind != "ai-data":
        problems.append(report.reason)
    if report.off_board_moves:
        problems.append(f"{report.off_board_moves:,} entries hold a move outside the board")
    if problems:
        return _fail(f"{report.path}: " + "; ".join(problems))
    note = f" ({report.trailing_bytes:,} bytes after the last entry are ignored)" if report.trailing_bytes else ""
    print(f"{report.path}: intact AI data, {report.records:,} entries{note}")
    return 0


def _rewrite(label: str, target: Path, work: Callable[[ByteProgress], RewriteSummary]) -> int:
    try:
        output_path(target)  # a refused target gets no lock file beside it
        with AiDataLock(target), ByteProgress(label) as progress:
            done = work(progress)
    except AiDataError as e:
        return _fail(str(e))
    except OSError as e:
        return _fail(_os_error(e))
    print(
        f"{done.target}: {done.records_out:,} entries ({format_bytes(done.bytes_out)}) "
        f"from {done.records_in:,} read, in {done.seconds:.2f} s"
    )
    return 0


def run_repair(args: argparse.Namespace) -> int:
    source = _source(args)
    target: Path = args.output or source
    report = _inspect(source)
    if report.kind not in ("ai-data", "damaged"):
        return _fail(f"{source}: {report.reason}; there is nothing to repair")
    if report.kind == "ai-data" and not report.trailing_bytes and target == source:
        print(f"{source}: intact AI data, {report.records:,} entries; nothing to repair")
        return 0
    if report.kind == "damaged":
        print(f"{source}: {report.reason}")
    return _rewrite(f"repairing {source}", target, lambda progress: repair(source, target, progress))


def run_merge(args: argparse.Namespace) -> int:
    files: list[Path] = args.files
    for path in files:
        if not path.exists():
            raise UsageError(f"{str(path)!r} does not exist")
    target: Path = args.output
    return _rewrite(f"merging into {target}", target, lambda progress: merge(files, target, progress))


def run_prune(args: argparse.Namespace) -> int:
    if args.min_depth is None and args.max_size is None:
        raise UsageError("say what to keep: --min-depth D and/or --max-size SIZE")
    source = _source(args)
    target: Path = args.output or source
    return _rewrite(
        f"pruning {source}",
        target,
        lambda progress: prune(source, target, min_depth=args.min_depth, max_bytes=args.max_size, progress=progress),
    )
