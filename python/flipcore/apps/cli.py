"""The command line: `python -m flipcore COMMAND` (or the `flipcore` command
of an installed package), with the commands play, selfplay, analyze (also
spelled analyse), solve, ai-data, gtp, nboard, match, batch and serve.

Each subcommand lives in its own module with `add_arguments(parser)` and
`run(args) -> int`; the options they share are in flipcore.apps.options. Exit
status: 0 on success, 2 on bad usage (argparse's convention, also used for
bad records and boards, and for an AI data file that must not be used), 1
when a file cannot be written, 130 after Ctrl-C.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Sequence

from flipcore.engine.ai_data_session import AiDataChanged, DamagedAiData
from flipcore.aidata import AiDataLocked, AiDataTargetError
from flipcore.apps.options import StartupError, UsageError
from flipcore.version import __version__

__all__ = ["build_parser", "main"]

# Problems with the files a command was given: one line on stderr, exit 2.
ONE_LINE_ERRORS = (StartupError, AiDataTargetError, AiDataLocked, DamagedAiData, AiDataChanged)


# Characters of a board string; one that starts with "-" looks like an option.
_BOARD_CHARS = frozenset("-.XxOo*")


def attach_board_strings(argv: Sequence[str]) -> list[str]:
    """`argv` with `--board SQUARES` written as `--board=SQUARES` when the
    squares start with "-", which argparse would otherwise take for an option."""
    out: list[str] = []
    for arg in argv:
        if out and out[-1] == "--board" and arg.startswith("-") and len(arg) >= 64 and set(arg) <= _BOARD_CHARS:
            out[-1] = f"--board={arg}"
        else:
            out.append(arg)
    return out


Runner = Callable[[argparse.Namespace], int]


def build_parser() -> argparse.ArgumentParser:
    from flipcore.apps.commands import ai_data
    from flipcore.apps.commands import analyze
    from flipcore.apps.commands import batch
    from flipcore.apps.commands import gtp
    from flipcore.apps.commands import match
    from flipcore.apps.commands import nboard
    from flipcore.apps.commands import play
    from flipcore.apps.commands import selfplay
    from flipcore.apps.commands import serve
    from flipcore.apps.commands import solve

    parser = argparse.ArgumentParser(
        prog="python -m flipcore",
        description="Reversi (Othello) against the flipcore engine, and tools around it. "
        "Side 1 is X (black) and moves first; side 2 is O (white). "
        "Values are seen from X: positive favours X.",
    )
    parser.add_argument("--version", action="version", version=f"flipcore {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, module, summary in (
        ("play", play, "play a game against the engine in the terminal"),
        ("selfplay", selfplay, "let the engine play games against itself or a simple opponent"),
        ("analyze", analyze, "show the engine's best moves in a position (also: analyse)"),
        ("solve", solve, "the exact result of an endgame position under perfect play"),
        ("ai-data", ai_data, "inspect, verify, repair, merge or prune AI data files"),
        ("gtp", gtp, "serve the engine over GTP (version 2) on stdin/stdout"),
        ("nboard", nboard, "serve the engine over the NBoard protocol (version 2) on stdin/stdout"),
        ("match", match, "play a match between two engines (flipcore, GTP or NBoard)"),
        ("batch", batch, "analyse game collections and fill the AI data file, on many cores or a cluster"),
        ("serve", serve, "play and analyse in the browser: a web board on this machine"),
    ):
        aliases = ["analyse"] if name == "analyze" else []
        sub = commands.add_parser(name, aliases=aliases, help=summary, description=summary)
        module.add_arguments(sub)
        sub.set_defaults(run=module.run, parser=sub)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(attach_board_strings(sys.argv[1:] if argv is None else argv))
    run: Runner = args.run
    try:
        return run(args)
    except UsageError as e:
        sub: argparse.ArgumentParser = args.parser
        sub.error(str(e))  # exits with status 2
    except ONE_LINE_ERRORS as e:
        print(f"{args.parser.prog}: error: {e}", file=sys.stderr)
        return 2
    except OSError as e:  # e.g. a save that found the disk full: the old file is intact
        print(f"{args.parser.prog}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130
