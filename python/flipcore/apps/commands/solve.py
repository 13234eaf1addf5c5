"""`solve`: the exact result of a position under perfect play.

The position is the start, a record played from it (`--moves f5d6c3`), or a
board string (`--board`), as for `analyze`. The solver plays the game out
with passes and gives the empty squares of the finished game to the winner;
its time grows about 2.5 times per empty square, so `--seconds` (default 60)
bounds it: past it, a one-line error and exit status 1. `--json` prints one
JSON object instead of the text.
"""

from __future__ import annotations

import argparse
import json
import sys

from flipcore.apps.answer_text import format_line
from flipcore.apps.commands.analyze import add_position_arguments, position_from_args
from flipcore.apps.options import seconds_arg
from flipcore.draw.text import draw_board, format_moves
from flipcore.draw.words import describe_margin, side_name
from flipcore.engine.endgame import EXACT_EMPTIES, Solution, SolveTimeout, solve
from flipcore.game.notation import SIDE_LETTERS, board_string, square_name
from flipcore.game.position import Move, Position, empties
from flipcore.game.rules import is_game_over, legal_moves

DEFAULT_SECONDS = 60.0


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_position_arguments(parser)
    parser.add_argument(
        "--seconds",
        type=seconds_arg,
        default=DEFAULT_SECONDS,
        help=f"give up after this long (default {DEFAULT_SECONDS:g}; "
        f"up to about {EXACT_EMPTIES} empties take well under a second)",
    )
    parser.add_argument("--all", action="store_true", help="also give the exact result of every legal move")
    parser.add_argument("--json", action="store_true", help="print the result as one JSON object")


def run(args: argparse.Namespace) -> int:
    position = position_from_args(args)
    try:
        solution = solve(position, seconds=args.seconds, all_moves=args.all)
    except SolveTimeout as e:
        print(f"{args.parser.prog}: error: {e}", file=sys.stderr)
        return 1
    if args.json:
        print(json.dumps(_json_report(position, solution)))
    else:
        print(_text_report(position, solution))
    return 0


def _text_report(position: Position, solution: Solution) -> str:
    lines = [draw_board(position, legal_moves(position))]
    if is_game_over(position):
        lines.append(f"The game is over: {describe_margin(solution.margin)}.")
    else:
        if not solution.best:
            lines.append(f"{side_name(position.to_move)} has no legal move and passes.")
        lines.append(f"exact result: {describe_margin(solution.margin)}")
        if solution.best:
            lines.append(f"best for {side_name(position.to_move)}: {format_moves(solution.best)}")
        lines.append(f"  line: {format_line(solution.pv)}")
    if solution.moves is not None:
        for move, margin in sorted(solution.moves.items(), key=lambda mv: _best_first(position, mv)):
            lines.append(f"  {square_name(move)}  {margin:+d}  ({describe_margin(margin)})")
    rate = solution.nodes / solution.seconds if solution.seconds > 0 else 0.0
    lines.append(
        f"{empties(position)} empties, {solution.nodes:,} nodes in {solution.seconds:.3f} s "
        f"({rate / 1e6:.1f} M nodes/s)"
    )
    return "\n".join(lines)


def _best_first(position: Position, entry: tuple[Move, int]) -> tuple[int, Move]:
    """Sort key: the best margin for the side to move first, then row by row."""
    move, margin = entry
    sign = -1 if position.to_move == 1 else 1
    return sign * margin, (move[1], move[0])


def _json_report(position: Position, solution: Solution) -> dict[str, object]:
    """The result as JSON: squares by name, "pass" for a pass, margins from X's view."""
    report: dict[str, object] = {
        "board": board_string(position, with_side=True),
        "to_move": SIDE_LETTERS[position.to_move],
        "empties": empties(position),
        "game_over": is_game_over(position),
        "margin": solution.margin,
        "result": describe_margin(solution.margin),
        "best": [square_name(m) for m in solution.best],
        "pv": ["pass" if m is None else square_name(m) for m in solution.pv],
        "nodes": solution.nodes,
        "seconds": solution.seconds,
    }
    if solution.moves is not None:
        report["moves"] = {square_name(m): v for m, v in solution.moves.items()}
    return report
