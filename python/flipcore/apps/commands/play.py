"""`play`: a human against the engine in the terminal.

The engine searches in a worker process (`flipcore.engine.worker`), so the terminal
stays live while it thinks: a thinking line shows each completed depth, and
Ctrl-C stops at once. The game itself is `flipcore.apps.terminal`: the session
(board, sides, level, undo and redo), the command table, the texts and the
loop. The AI data file is saved when the game is left, on Ctrl-C too (unless
--no-save), so the next game starts with this one's table.
"""

from __future__ import annotations

import argparse
import sys
from typing import TextIO

from flipcore.game.board import Board
from flipcore.engine.limits import DEFAULT_DEPTH
from flipcore.game.notation import parse_board_string
from flipcore.apps.options import SECONDS_HELP, UsageError, add_ai_data_options, depth_arg, open_worker_engine, seconds_arg, side_arg
from flipcore.game.position import opponent
from flipcore.game.record import RecordError
from flipcore.apps.terminal import line_editing
from flipcore.apps.terminal.typed_commands import COMMANDS, help_text
from flipcore.apps.terminal.game_loop import TerminalGame
from flipcore.apps.terminal.game_state import GameSession, Level
from flipcore.engine.worker import WorkerEngine, WorkerError


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.epilog = f"In the game: {help_text(brief=True).lower()} Ctrl-C prints the record and saves the AI data."
    level = parser.add_mutually_exclusive_group()
    level.add_argument(
        "--depth", type=depth_arg, default=DEFAULT_DEPTH, help=f"engine search depth in plies (default {DEFAULT_DEPTH})"
    )
    level.add_argument(
        "--seconds", type=seconds_arg, default=None, metavar="S", help=f"instead of a depth: {SECONDS_HELP}"
    )
    parser.add_argument(
        "--side",
        type=side_arg,
        default=1,
        help="your side: 1, X or black (moves first; the default), or 2, O or white",
    )
    start = parser.add_mutually_exclusive_group()
    start.add_argument("--moves", metavar="RECORD", help="start after these moves from the start, e.g. f5d6c3")
    start.add_argument(
        "--board",
        metavar="SQUARES",
        help="start from this board: 64 characters a1..h1, ..., h8 (- or . empty, X or * side 1, "
        "O side 2) with --to-move, or 65 with the side to move last; write --board=SQUARES",
    )
    parser.add_argument("--to-move", type=side_arg, default=None, metavar="X|O", help="the side to move, with --board")
    add_ai_data_options(parser)


def starting_board(args: argparse.Namespace) -> Board:
    """The board of --moves or --board (default: the usual start); UsageError if bad."""
    if args.board is not None:
        try:
            return Board(parse_board_string(args.board, args.to_move))
        except ValueError as e:
            raise UsageError(f"argument --board: {e}") from None
    if args.to_move is not None:
        raise UsageError("--to-move goes with --board")
    try:
        return Board.from_record(args.moves or "")
    except RecordError as e:
        raise UsageError(f"argument --moves: {e}") from None


def run(args: argparse.Namespace) -> int:
    board = starting_board(args)
    writable = not args.no_save
    if sys.stdin.isatty():
        line_editing.enable(COMMANDS)
    with open_worker_engine(args, args.depth) as engine:
        session = GameSession(Level(args.depth, args.seconds), engine_side=opponent(args.side))
        session.restart(board)
        game = TerminalGame(engine, session, input, sys.stdout, live=sys.stdout.isatty())
        try:
            game.run()
        except WorkerError as e:
            game.leave("stopped")
            print(f"python -m flipcore play: error: {e}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            _interrupted(game, engine, writable, sys.stdout)
            raise
    return 0


def _interrupted(game: TerminalGame, engine: WorkerEngine, writable: bool, out: TextIO) -> None:
    """Ctrl-C: the record so far, and the AI data saved with what was searched."""
    out.write("\n")
    game.leave("interrupted")
    if not writable:
        game.say("AI data not saved (--no-save).")
    elif engine.save():
        game.say(f"AI data saved to {engine.path}.")
    else:
        game.say("AI data unchanged: nothing was searched since it was loaded.")
