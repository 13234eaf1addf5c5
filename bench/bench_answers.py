"""What the package adds around the module: the rules and the answer layer.

    ./dev run python3 bench/bench_answers.py [--quick]

Prints, on one pinned core:

- `legal_moves` in microseconds per call: the package's API
  (flipcore.game.rules), the native call under it (_flipcore_rules) and the
  square-by-square reference the tests check them against;
- `Engine.best_moves` and `Engine.move_values` against bare
  `_flipcore.minimax_moves` calls on the same positions, each run on a fresh
  table, best of several runs, at depths 1, 4 and 6. The answer's own
  module calls (the verified ties and the principal variation) are counted
  and timed apart, so the ratio splits into the module's extra searches
  and the Python work around them. The engines do not call the endgame
  solver here (`exact_empties=0`): near the end it answers instead of the
  module, which is another search, not overhead (bench_endgame.py times it);
- the worker's depth-1 round trip (`WorkerEngine.best_moves`), best and median.

Figures only; nothing passes or fails. They depend on what else runs on the
machine: say so with them.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import statistics
import sys
import time
from collections.abc import Callable
from pathlib import Path

import _flipcore

from flipcore import Engine, legal_moves, play, settle, start_position
from flipcore.game.position import Position
from flipcore.game.rules import is_game_over
from flipcore.engine.worker import WorkerEngine

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import reference_rules  # noqa: E402  (the tests' reference, beside them)


def pin_to_one_core() -> str:
    """Pins this process to one of the cores it may use; the search is single-threaded."""
    if not hasattr(os, "sched_setaffinity"):
        return "not pinned"
    core = sorted(os.sched_getaffinity(0))[-1]
    os.sched_setaffinity(0, {core})
    return f"pinned to core {core}"


def positions_of_random_games(games: int, seed: int = 7) -> list[Position]:
    """Every position of seeded random games at which the side to move has a move."""
    rng = random.Random(seed)
    found = []
    for _ in range(games):
        position = settle(start_position())
        while not is_game_over(position):
            found.append(position)
            position = settle(play(position, rng.choice(legal_moves(position))))
    return found


def sample(positions: list[Position], count: int) -> list[Position]:
    """`count` of `positions` (all when there are fewer), the same on every run."""
    return random.Random(count).sample(positions, min(count, len(positions)))


def best_of(runs: int, work: Callable[[], object]) -> float:
    """The least wall time of `runs` runs of `work`."""
    best = math.inf
    for _ in range(runs):
        began = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - began)
    return best


def per_call_us(calls: Callable[[], object], count: int, runs: int = 5) -> float:
    return best_of(runs, calls) / count * 1e6


def bench_legal_moves(positions: list[Position]) -> None:
    import _flipcore_rules

    boards = [(*_flipcore_rules.discs_of(p.cells), p.to_move) for p in positions]
    rows: list[tuple[str, Callable[[], object]]] = [
        ("flipcore.game.rules.legal_moves (the package's API)", lambda: [legal_moves(p) for p in positions]),
        ("_flipcore_rules.legal_moves (native, bitboards given)",
         lambda: [_flipcore_rules.legal_moves(*board) for board in boards]),
        ("reference (tests/python/reference_rules.py)",
         lambda: [reference_rules.legal_moves(p) for p in positions]),
    ]
    print("legal_moves, us per call:")
    for name, calls in rows:
        print(f"  {name:<56} {per_call_us(calls, len(positions)):8.2f}")


def on_fresh_tables(runs: int, work: Callable[[Engine], object]) -> float:
    """The least time of `runs` runs of work(engine), each on an engine just
    opened without a file (a fresh table); the opening is not timed."""
    best = math.inf
    for _ in range(runs):
        with Engine(None, autosave=False, exact_empties=0) as engine:
            began = time.perf_counter()
            work(engine)
            best = min(best, time.perf_counter() - began)
    return best


def bare_calls(calls: list[tuple[list[list[int]], int, int]]) -> Callable[[Engine], None]:
    """`minimax_moves` on each (board, side, depth), boards made beforehand."""

    def run(engine: Engine) -> None:
        for board, to_move, depth in calls:
            _flipcore.minimax_moves(board, to_move, depth, -math.inf, math.inf)

    return run


def answers(positions: list[Position], depth: int, method: str) -> Callable[[Engine], None]:
    def run(engine: Engine) -> None:
        answer = getattr(engine, method)
        for position in positions:
            answer(position, depth)

    return run


def module_calls(positions: list[Position], depth: int, method: str) -> tuple[int, float]:
    """The module calls one run of answers makes, and the least time bare
    calls on those same (board, side, depth) take on a fresh table."""
    calls: list[tuple[list[list[int]], int, int]] = []
    search = _flipcore.minimax_moves

    def recording(board, player, depth, alpha, beta):  # type: ignore[no-untyped-def]
        calls.append(([list(row) for row in board], player, depth))
        return search(board, player, depth, alpha, beta)

    _flipcore.minimax_moves = recording
    try:
        with Engine(None, autosave=False, exact_empties=0) as engine:
            answers(positions, depth, method)(engine)
    finally:
        _flipcore.minimax_moves = search
    return len(calls), on_fresh_tables(3, bare_calls(calls))


def bench_answers(positions: list[Position], plan: list[tuple[int, int, int]]) -> None:
    print("\nthe answer layer against bare minimax_moves (fresh table each run, best of runs):")
    print(f"  {'depth':>5} {'positions':>9} {'bare ms':>9}  {'call':<12} {'ms':>9} {'ratio':>6}"
          f" {'calls':>6} {'same-calls ms':>13} {'python ratio':>12}")
    for depth, count, runs in plan:
        chosen = sample(positions, count)
        bare = on_fresh_tables(runs, bare_calls([(p.board(), p.to_move, depth) for p in chosen]))
        for method in ("best_moves", "move_values"):
            took = on_fresh_tables(runs, answers(chosen, depth, method))
            calls, same_calls = module_calls(chosen, depth, method)
            # The Python work: the answer's time beyond bare calls on every
            # (position, depth) it asked the module about.
            python = (took - same_calls + bare) / bare
            print(f"  {depth:>5} {len(chosen):>9} {bare * 1e3:>9.2f}  {method:<12} {took * 1e3:>9.2f}"
                  f" {took / bare:>6.2f} {calls:>6} {same_calls * 1e3:>13.2f} {python:>12.2f}")
    print("  ratio: answer time / bare time; calls: the module calls the answers made (the bare"
          " run makes one per position);\n  same-calls: bare calls on exactly those; python"
          " ratio: (answer - same-calls + bare) / bare, the ratio without the extra searches.")


def bench_worker(positions: list[Position], rounds: int) -> None:
    chosen = sample(positions, rounds)
    with WorkerEngine(None, autosave=False, exact_empties=0) as worker:
        for position in chosen[:10]:
            worker.best_moves(position, 1)  # warm: imports, first-call paths
        times = []
        for position in chosen:
            began = time.perf_counter()
            worker.best_moves(position, 1)
            times.append(time.perf_counter() - began)
    print(f"\nworker depth-1 round trip, {len(times)} positions: best {min(times) * 1e3:.3f} ms,"
          f" median {statistics.median(times) * 1e3:.3f} ms")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer positions and runs")
    args = parser.parse_args()
    print(pin_to_one_core())
    positions = positions_of_random_games(6 if args.quick else 20)
    bench_legal_moves(positions)
    if args.quick:
        plan = [(1, 100, 3), (4, 30, 2), (6, 6, 2)]
    else:
        plan = [(1, 400, 15), (4, 100, 9), (6, 24, 5)]
    bench_answers(positions, plan)
    bench_worker(positions, 60 if args.quick else 300)
    return 0


if __name__ == "__main__":
    sys.exit(main())
