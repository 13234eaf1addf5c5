"""The command line: `python -m flipcore play | selfplay | analyze`.

Each subcommand lives in its own module with `add_arguments(parser)` and
`run(args) -> int`. Exit status: 0 on success, 2 on bad usage (argparse's
convention, also used for bad records and boards), 130 after Ctrl-C.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Sequence
from pathlib import Path

from .notation import parse_side


class UsageError(Exception):
    """Bad usage found after parsing; reported like an argparse error (exit 2)."""


def default_ai_data_path() -> Path:
    """${XDG_DATA_HOME:-$HOME/.local/share}/flipcore/ai-data.bin."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(Path.home(), ".local", "share")
    return Path(base) / "flipcore" / "ai-data.bin"


def add_ai_data_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--ai-data",
        type=Path,
        default=None,
        metavar="PATH",
        help="AI data file (keys and transposition table); "
        "default ${XDG_DATA_HOME:-~/.local/share}/flipcore/ai-data.bin",
    )
    parser.add_argument(
        "--no-save", action="store_true", help="do not write what this run computed back to the AI data file"
    )


def ai_data_path(args: argparse.Namespace) -> Path:
    path: Path | None = args.ai_data
    return default_ai_data_path() if path is None else path


def _int_of_one_or_more(text: str, not_a_number: str, too_small: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(not_a_number.format(text=text)) from None
    if value < 1:
        raise argparse.ArgumentTypeError(too_small.format(value=value))
    return value


def depth_arg(text: str) -> int:
    """argparse type: a search depth, an int of 1 or more (depth 0 only
    evaluates and finds no move)."""
    return _int_of_one_or_more(text, "{text!r} is not a depth", "the depth must be 1 or more, not {value}")


def positive_int_arg(text: str) -> int:
    return _int_of_one_or_more(text, "{text!r} is not a number", "must be at least 1, not {value}")


def seconds_arg(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"the time budget must be positive and finite, not {text}")
    return value


def side_arg(text: str) -> int:
    try:
        return parse_side(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


Runner = Callable[[argparse.Namespace], int]


def build_parser() -> argparse.ArgumentParser:
    from .commands import analyze, play, selfplay
    from .commands import serve

    parser = argparse.ArgumentParser(
        prog="python -m flipcore",
        description="Reversi (Othello) against the flipcore engine, and tools around it. "
        "Side 1 is X (black) and moves first; side 2 is O (white). "
        "Values are seen from X: positive favours X.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, module, summary in (
        ("play", play, "play a game against the engine in the terminal"),
        ("selfplay", selfplay, "let the engine play games against itself or a simple opponent"),
        ("analyze", analyze, "show the engine's best moves in a position"),
        ("serve", serve, "play and analyse in the browser: a web board on this machine"),
    ):
        sub = commands.add_parser(name, help=summary, description=summary)
        module.add_arguments(sub)
        sub.set_defaults(run=module.run, parser=sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    run: Runner = args.run
    try:
        return run(args)
    except UsageError as e:
        sub: argparse.ArgumentParser = args.parser
        sub.error(str(e))  # exits with status 2
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130
