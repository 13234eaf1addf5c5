"""Opening the engine a protocol session serves, with the AI data file as
the rest of the package uses it: loaded at the start, saved in the
background every --save-every seconds when something was computed (one line
on stderr each), and at the end (after `quit` or the end of input), unless
--no-save."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from typing import IO

from flipcore.apps.options import (
    SECONDS_HELP,
    add_ai_data_options,
    add_save_every_option,
    depth_arg,
    describe_ai_data,
    open_worker_engine,
    seconds_arg,
    to_stderr,
)
from flipcore.apps.protocol.clocks import Limits
from flipcore.apps.protocol.port import SearchEngine
from flipcore.engine.worker.periodic_save import PeriodicSaver

Serve = Callable[[SearchEngine, IO[str], IO[str], Limits], None]


def add_session_arguments(parser: argparse.ArgumentParser, default_depth: int) -> None:
    budget = parser.add_mutually_exclusive_group()
    budget.add_argument(
        "--depth", type=depth_arg, default=None, help=f"search depth in plies (default {default_depth})"
    )
    budget.add_argument(
        "--seconds", type=seconds_arg, default=None, metavar="S", help=f"when the GUI sets no clock: {SECONDS_HELP}"
    )
    add_ai_data_options(parser)
    add_save_every_option(parser)


def run_session(args: argparse.Namespace, serve: Serve, default_depth: int) -> int:
    depth = default_depth if args.depth is None else args.depth
    # Nothing but the protocol may go to stdout: the line about the file goes to stderr.
    engine = open_worker_engine(args, depth, describe=False)
    print(describe_ai_data(engine), file=sys.stderr, flush=True)
    saver = PeriodicSaver(engine, to_stderr, args.save_every) if engine.autosave else None
    try:
        serve(engine, sys.stdin, sys.stdout, Limits(args.depth, args.seconds))
    finally:
        if saver is not None:
            saver.stop()
        engine.close()
    return 0
