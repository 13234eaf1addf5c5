"""`selfplay`: games of the engine against itself, a random or a greedy player.

The engine changes colour from one game to the next (X in the first game)
and plays the first of its best moves, as in `play`. Only the random opponent
draws on `--seed`, which makes such a run repeatable; games of the engine
against itself at equal depths repeat each other, colour for colour.
"""

from __future__ import annotations

import argparse
import random
import sys
import time
from dataclasses import dataclass

from ..board import Board, Chooser, play_out
from ..display import side_name
from ..engine import DEFAULT_DEPTH, Engine
from ..options import add_ai_data_options, depth_arg, open_engine, positive_int_arg
from ..players import greedy_move, random_move
from ..position import Move, Position, disc_counts

OPPONENTS = ("engine", "random", "greedy")

# Runs of more games than this report progress on stderr.
PROGRESS_AFTER = 3


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--games", type=positive_int_arg, default=2, metavar="N", help="games to play (default 2)")
    parser.add_argument(
        "--opponent", choices=OPPONENTS, default="random", help="the engine's opponent (default random)"
    )
    parser.add_argument(
        "--depth", type=depth_arg, default=DEFAULT_DEPTH, help=f"the engine's search depth (default {DEFAULT_DEPTH})"
    )
    parser.add_argument(
        "--opponent-depth", type=depth_arg, default=None, help="depth of an engine opponent (default --depth)"
    )
    parser.add_argument(
        "--seed", type=int, default=None, help="seed of the random opponent (default: a fresh one, printed)"
    )
    add_ai_data_options(parser)


@dataclass(frozen=True)
class GameResult:
    """One finished game, seen from the engine under test."""

    record: str
    engine_side: int
    discs: tuple[int, int]
    move_times: list[float]

    @property
    def differential(self) -> int:
        """The engine's discs minus the opponent's."""
        mine, theirs = self.discs[self.engine_side - 1], self.discs[2 - self.engine_side]
        return mine - theirs


def engine_chooser(engine: Engine, depth: int) -> Chooser:
    """The engine at `depth`. Its first move is the one whose value it proved;
    later ones may tie with it only as bounds after a cut-off."""

    def choose(position: Position) -> Move:
        moves = engine.best_moves(position, depth).moves
        if not moves:
            raise RuntimeError("the engine found no move where the rules allow one")
        return moves[0]

    return choose


def opponent_chooser(kind: str, engine: Engine, depth: int, rng: random.Random) -> Chooser:
    if kind == "engine":
        return engine_chooser(engine, depth)
    if kind == "random":
        return lambda position: random_move(position, rng)
    return greedy_move


def play_one(engine_move: Chooser, other_move: Chooser, engine_side: int) -> GameResult:
    """Plays a game from the start; times every move of the engine under test."""
    times: list[float] = []

    def choose(position: Position) -> Move:
        if position.to_move != engine_side:
            return other_move(position)
        began = time.perf_counter()
        move = engine_move(position)
        times.append(time.perf_counter() - began)
        return move

    board = play_out(Board(), choose)
    return GameResult(board.record(), engine_side, disc_counts(board.position), times)


def run(args: argparse.Namespace) -> int:
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    rng = random.Random(seed)
    opponent_depth = args.depth if args.opponent_depth is None else args.opponent_depth
    against = f"engine (depth {opponent_depth})" if args.opponent == "engine" else args.opponent
    results: list[GameResult] = []
    with open_engine(args, args.depth) as engine:
        print(f"engine (depth {args.depth}) against {against}, {args.games} games, seed {seed}")
        size_before = engine.table_size()
        mine = engine_chooser(engine, args.depth)
        theirs = opponent_chooser(args.opponent, engine, opponent_depth, rng)
        for number in range(1, args.games + 1):
            side = 1 if number % 2 == 1 else 2
            result = play_one(mine, theirs, side)
            results.append(result)
            print(f"game {number}: engine {side_name(side)}: {result.record} {_outcome(result)}")
            if args.games > PROGRESS_AFTER:
                print(f"[{number}/{args.games}] {_tally(results)}", file=sys.stderr, flush=True)
        if engine.autosave:
            engine.save()  # as closing would; the count then comes from the file
        size_after = engine.table_size()
    for line in summary(results, size_before, size_after):
        print(line)
    return 0


def summary(results: list[GameResult], size_before: int, size_after: int) -> list[str]:
    times = [t for r in results for t in r.move_times]
    average_diff = sum(r.differential for r in results) / len(results)
    average_time = sum(times) / len(times) if times else 0.0
    longest = max(times, default=0.0)
    return [
        f"result: {_tally(results)}",
        f"average disc differential: {average_diff:+.2f}",
        f"time per engine move: average {average_time:.4f} s, longest {longest:.4f} s",
        f"table size: {size_before} -> {size_after} positions",
    ]


def _outcome(result: GameResult) -> str:
    ones, twos = result.discs
    diff = result.differential
    verdict = "engine wins" if diff > 0 else "engine loses" if diff < 0 else "draw"
    return f"X {ones} - O {twos}, {verdict} ({diff:+d})"


def _tally(results: list[GameResult]) -> str:
    wins = sum(r.differential > 0 for r in results)
    draws = sum(r.differential == 0 for r in results)
    losses = len(results) - wins - draws
    return f"{wins} wins, {draws} draws, {losses} losses"
