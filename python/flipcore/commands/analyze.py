"""`analyze`: the engine's best moves in one position.

The position is the start, a record played from it (`--moves f5d6c3`), or a
64-character board string (`--board`) with the side to move (`--to-move`).
A side without a legal move passes first, as in a game.
"""

from __future__ import annotations

import argparse
from pathlib import Path

from ..cli import UsageError, add_ai_data_options, ai_data_path, depth_arg, seconds_arg, side_arg
from ..display import draw_board, format_moves, format_score, format_value, side_name
from ..engine import Engine
from ..notation import parse_board_string
from ..plot import check_plot_path, game_values, write_evaluation_graph
from ..record import RecordError, replay_record
from ..position import Position
from ..rules import is_game_over, legal_moves, settle

DEFAULT_DEPTH = 4


def add_arguments(parser: argparse.ArgumentParser) -> None:
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--moves", metavar="RECORD", help="moves played from the start, e.g. f5d6c3")
    source.add_argument(
        "--board",
        metavar="SQUARES",
        help="64 characters a1..h1, a2..h2, ..., h8: - or . empty, X side 1, O side 2",
    )
    parser.add_argument(
        "--to-move", type=side_arg, default=None, metavar="X|O", help="the side to move, with --board"
    )
    budget = parser.add_mutually_exclusive_group()
    budget.add_argument(
        "--depth", type=depth_arg, default=None, help=f"search depth in plies (default {DEFAULT_DEPTH})"
    )
    budget.add_argument("--seconds", type=seconds_arg, default=None, help="think for about this long instead")
    parser.add_argument("--all", action="store_true", help="also print the value of every legal move")
    parser.add_argument(
        "--plot", type=Path, default=None, metavar="FILE", help="write the --moves game's value graph (.svg or .png)"
    )
    add_ai_data_options(parser)


def position_from_args(args: argparse.Namespace) -> Position:
    """The position named by --moves or --board/--to-move; UsageError if bad."""
    if args.board is not None:
        if args.to_move is None:
            raise UsageError("--board needs --to-move X or O")
        try:
            return parse_board_string(args.board, args.to_move)
        except ValueError as e:
            raise UsageError(f"argument --board: {e}") from None
    if args.to_move is not None:
        raise UsageError("--to-move goes with --board")
    try:
        return replay_record(args.moves or "").position
    except RecordError as e:
        raise UsageError(f"argument --moves: {e}") from None


def run(args: argparse.Namespace) -> int:
    if args.plot is not None:
        return plot_game(args)
    given = position_from_args(args)
    position = settle(given)
    print(draw_board(position, legal_moves(position)))
    if is_game_over(position):
        print(f"The game is over: {format_score(position)}.")
        return 0
    if position.to_move != given.to_move:
        print(f"{side_name(given.to_move)} has no legal move and passes.")
    depth = DEFAULT_DEPTH if args.depth is None else args.depth
    with Engine(ai_data_path(args), depth, autosave=not args.no_save) as engine:
        if args.seconds is None:
            result = engine.best_moves(position)
        else:
            result = engine.best_moves(position, seconds=args.seconds)
        print(
            f"best for {side_name(position.to_move)}: {format_moves(result.moves)}  "
            f"value {format_value(result.value)}  depth {result.depth}  {result.seconds:.3f} s"
        )
        if args.all:
            for entry in engine.move_values(position, result.depth):
                print(f"  {format_moves([entry.move])}  {format_value(entry.value)}")
    return 0


def plot_game(args: argparse.Namespace) -> int:
    """--plot: the value of every position of the --moves game, drawn to a file."""
    if args.board is not None or args.moves is None:
        raise UsageError("--plot needs --moves (a game from the start)")
    try:
        check_plot_path(args.plot)
    except ValueError as e:
        raise UsageError(f"argument --plot: {e}") from None
    try:
        game = replay_record(args.moves)
    except RecordError as e:
        raise UsageError(f"argument --moves: {e}") from None
    depth = DEFAULT_DEPTH if args.depth is None else args.depth
    with Engine(ai_data_path(args), depth, autosave=not args.no_save) as engine:
        values = game_values(engine, game, seconds=args.seconds)
    write_evaluation_graph(values, args.plot, title=f"{len(game.moves)} plies, X's view")
    print(f"wrote the evaluation graph of {len(values)} positions to {args.plot}")
    return 0
