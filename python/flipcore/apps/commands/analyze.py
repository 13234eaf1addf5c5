"""`analyze`: the engine's best moves in one position.

The position is the start, a record played from it (`--moves f5d6c3`), or a
board string (`--board`): 64 squares with the side to move (`--to-move`), or
65 characters ending in the side to move. A side without a legal move passes
first, as in a game. `--json` prints one JSON object instead of the text.

The engine searches in a worker process, so `--seconds` is a hard limit, and
on a terminal each completed depth is shown on stderr while it thinks.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from pathlib import Path

from flipcore.draw.text import draw_board, format_moves
from flipcore.game.result import result_of
from flipcore.draw.words import describe_evaluation, describe_result, side_name
from flipcore.engine.limits import DEFAULT_DEPTH
from flipcore.engine.search import MoveValue, SearchResult
from flipcore.game.notation import SIDE_LETTERS, board_string, parse_board_string, square_name
from flipcore.apps.options import (
    SECONDS_HELP,
    UsageError,
    add_ai_data_options,
    depth_arg,
    open_engine,
    open_worker_engine,
    seconds_arg,
    side_arg,
)
from flipcore.draw.plot import check_plot_path, game_values, write_evaluation_graph
from flipcore.game.position import Position, disc_counts
from flipcore.game.record import RecordError, replay_record
from flipcore.game.rules import is_game_over, legal_moves, settle
from flipcore.apps.answer_text import bounded_only, format_depth, format_line
from flipcore.engine.worker import Search


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_position_arguments(parser)
    budget = parser.add_mutually_exclusive_group()
    budget.add_argument(
        "--depth", type=depth_arg, default=None, help=f"search depth in plies (default {DEFAULT_DEPTH})"
    )
    budget.add_argument("--seconds", type=seconds_arg, default=None, metavar="S", help=f"instead of a depth: {SECONDS_HELP}")
    parser.add_argument("--all", action="store_true", help="also print the value of every legal move")
    parser.add_argument("--json", action="store_true", help="print the analysis as one JSON object")
    parser.add_argument(
        "--plot", type=Path, default=None, metavar="FILE", help="write the --moves game's value graph (.svg or .png)"
    )
    add_ai_data_options(parser)


def add_position_arguments(parser: argparse.ArgumentParser) -> None:
    """--moves RECORD or --board SQUARES, with --to-move: read by position_from_args."""
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--moves", metavar="RECORD", help="moves played from the start, e.g. f5d6c3")
    source.add_argument(
        "--board",
        metavar="SQUARES",
        help="64 characters a1..h1, a2..h2, ..., h8 (- or . empty, X or * side 1, O side 2), "
        "or 65 with the side to move (X, * or O) last; write --board=SQUARES",
    )
    parser.add_argument(
        "--to-move", type=side_arg, default=None, metavar="X|O", help="the side to move, with --board"
    )


def position_from_args(args: argparse.Namespace) -> Position:
    """The position named by --moves or --board/--to-move; UsageError if bad."""
    if args.board is not None:
        if args.to_move is None and len("".join(args.board.split())) == 64:
            raise UsageError("--board needs --to-move X or O, or the side to move as a 65th character")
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
    depth = DEFAULT_DEPTH if args.depth is None else args.depth
    with open_worker_engine(args, depth, describe=not args.json) as engine:
        passed = position.to_move != given.to_move
        if not args.json:
            print(draw_board(position, legal_moves(position)))
            if passed and not is_game_over(position):
                print(f"{side_name(given.to_move)} has no legal move and passes.")
        if is_game_over(position):
            if args.json:
                print(json.dumps(_json_report(position, passed=False)))
            else:
                print(f"The game is over: {describe_result(result_of(position))}.")
            return 0
        search = engine.start(position, seconds=args.seconds)
        if sys.stderr.isatty() and not args.json:
            show_thinking(search)
        result = search.result()
        if not args.json:
            print(
                f"best for {side_name(position.to_move)}: {format_moves(result.ties)}  "
                f"value {describe_evaluation(result.evaluation)}  {format_depth(result)}  {result.seconds:.3f} s"
            )
            if bounded_only(result):
                print(f"  also listed by the search, only bounded at that value: {format_moves(bounded_only(result))}")
            print(f"  line: {format_line(result.pv)}")
        values = engine.move_values(position, result.depth) if args.all else []
        if args.json:
            print(json.dumps(_json_report(position, passed, result, values)))
        else:
            for entry in values:
                print(f"  {format_moves([entry.move])}  {describe_evaluation(entry.evaluation)}")
    return 0


def show_thinking(search: Search[SearchResult]) -> None:
    """One line on stderr, rewritten at each completed depth, erased at the end."""
    for p in search.progress():
        text = f"thinking: depth {p.depth}  {describe_evaluation(p.evaluation)}  {format_line(list(p.pv))}  {p.seconds:.1f} s"
        print(f"\r\x1b[K{text[:100]}", end="", file=sys.stderr, flush=True)
    print("\r\x1b[K", end="", file=sys.stderr, flush=True)


def _json_report(
    position: Position, passed: bool, result: SearchResult | None = None, values: Sequence[MoveValue] = ()
) -> dict[str, object]:
    """The analysis as JSON: squares by name, values from X's side."""
    ones, twos = disc_counts(position)
    report: dict[str, object] = {
        "board": board_string(position, with_side=True),
        "to_move": SIDE_LETTERS[position.to_move],
        "passed": passed,
        "game_over": is_game_over(position),
        "discs": {"X": ones, "O": twos},
    }
    if result is not None:
        report |= {
            "best": [square_name(m) for m in result.ties],
            "listed": [square_name(m) for m in result.moves],
            "line": format_line(result.pv).split(),
            "stored_depth": result.stored_depth,
            "value": result.value,
            "exact": result.exact,
            "depth": result.depth,
            "seconds": result.seconds,
        }
    if values:
        report["moves"] = [{"move": square_name(v.move), "value": v.value, "exact": v.exact} for v in values]
    return report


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
    with open_engine(args, depth) as engine:
        values = game_values(engine, game, seconds=args.seconds)
    write_evaluation_graph(values, args.plot, title=f"{len(game.moves)} plies, X's view")
    print(f"wrote the evaluation graph of {len(values)} positions to {args.plot}")
    return 0
