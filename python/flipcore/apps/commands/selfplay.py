"""`selfplay`: games of the engine against itself, a random or a greedy player.

The engine changes colour from one game to the next (X in the first game).
It picks at random among the moves verified to tie for the best value, and
the random opponent draws its moves, both from `--seed`, which makes a run
repeatable. `--openings balanced` (or a file of records) starts the games
from the package's balanced openings (`flipcore.game.openings`) in turn, each
played twice, the engine taking X once and O once, as `match` does.
"""

from __future__ import annotations

import argparse
import random
import sys
import time
from dataclasses import dataclass

from flipcore.game.board import Board, Chooser, play_out
from flipcore.draw.words import side_name
from flipcore.engine.limits import DEFAULT_DEPTH
from flipcore.engine.local_engine import Engine
from flipcore.apps.options import add_ai_data_options, add_openings_option, depth_arg, load_openings, open_engine, positive_int_arg
from flipcore.game.opponents import greedy_move, random_move
from flipcore.game.position import Move, Position, disc_counts

OPPONENTS = ("engine", "random", "greedy")

# Runs of more games than this report progress on stderr.
PROGRESS_AFTER = 3


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--games", type=positive_int_arg, default=2, metavar="N", help="games to play (default 2)")
    add_openings_option(parser, default="start")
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
        "--seed",
        type=int,
        default=None,
        help="seed of the tie choice and the random opponent (default: a fresh one, printed)",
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
    """The engine at `depth`: its best move, a random pick among the verified
    ties when the engine has an rng."""

    def choose(position: Position) -> Move:
        best = engine.best_moves(position, depth).best
        if best is None:
            raise RuntimeError("the engine found no move where the rules allow one")
        return best

    return choose


def opponent_chooser(kind: str, engine: Engine, depth: int, rng: random.Random) -> Chooser:
    if kind == "engine":
        return engine_chooser(engine, depth)
    if kind == "random":
        return lambda position: random_move(position, rng)
    return greedy_move


def play_one(engine_move: Chooser, other_move: Chooser, engine_side: int, opening: Start = ()) -> GameResult:
    """Plays a game from the start, or on from `opening`; times every move of
    the engine under test. The record holds the opening's moves too."""
    times: list[float] = []

    def choose(position: Position) -> Move:
        if position.to_move != engine_side:
            return other_move(position)
        began = time.perf_counter()
        move = engine_move(position)
        times.append(time.perf_counter() - began)
        return move

    board = Board()
    for move in opening:
        board.push(move)
    board = play_out(board, choose)
    return GameResult(board.record(), engine_side, disc_counts(board.position), times)


def run(args: argparse.Namespace) -> int:
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    rng = random.Random(seed)
    opponent_depth = args.depth if args.opponent_depth is None else args.opponent_depth
    against = f"engine (depth {opponent_depth})" if args.opponent == "engine" else args.opponent
    starts = schedule(args.games, load_openings(args.openings))
    results: list[GameResult] = []
    with open_engine(args, args.depth) as engine:
        engine.rng = random.Random(rng.getrandbits(64))
        print(f"engine (depth {args.depth}) against {against}, {len(starts)} games, seed {seed}")
        size_before = engine.table_size()
        mine = engine_chooser(engine, args.depth)
        theirs = opponent_chooser(args.opponent, engine, opponent_depth, rng)
        for number, (side, opening) in enumerate(starts, start=1):
            result = play_one(mine, theirs, side, opening)
            results.append(result)
            print(f"game {number}: engine {side_name(side)}: {result.record} {_outcome(result)}")
            if len(starts) > PROGRESS_AFTER:
                print(f"[{number}/{len(starts)}] {_tally(results)}", file=sys.stderr, flush=True)
        if engine.autosave:
            engine.save()  # as closing would; the count then comes from the file
        size_after = engine.table_size()
    for line in summary(results, size_before, size_after):
        print(line)
    return 0


Start = tuple[Move | None, ...]  # the opening's moves, passes as None


def schedule(games: int, openings: list[Start]) -> list[tuple[int, Start]]:
    """The engine's side and the opening of each of `games` games: the
    openings in turn, each played twice with the colours swapped (X first)."""
    return [(1 if number % 2 == 0 else 2, openings[(number // 2) % len(openings)]) for number in range(games)]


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
