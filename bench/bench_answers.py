"""What the package adds around the module: the rules and the answer layer.

    ./dev run python3 bench/bench_answers.py [--quick]

Prints, on one pinned core:

- `legal_moves` in microseconds per call: the package's API
  (flipcore.rules), the native call under it (_flipcore_rules) and the
  square-by-square reference the tests check them against;
- `Engine.best_moves` and `Engine.move_values` against bare
  `_flipcore.minimax_moves` calls on the same positions, each run on a fresh
  table, best of several runs, at depths 1, 4 and 6. The answer's own
  module calls (the verified ties and the principal variation) are counted
  and timed apart, so the ratio splits into the module's extra searches
  and the Python work around them;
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
from flipcore.position import Position
from flipcore.rules import is_game_over
from flipcore.worker import WorkerEngine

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
    print("legal_moves, us per call:")
    rows: list[tuple[str, Callable[[Position], object]]] = [
        ("flipcore.rules.legal_moves (the package's API)", legal_moves),
        ("reference (tests/python/reference_rules.py)", reference_rules.legal_moves),
    ]
    try:
        import _flipcore_rules
    except ImportError:
        pass
    else:
        discs = [(p.cells, p.to_move) for p in positions]
        native = [_flipcore_rules.discs_of(cells) for cells, _ in discs]
        sides = [to_move for _, to_move in discs]
        pairs = list(zip(native, sides))

        def native_calls() -> None:
            for (side1, side2), to_move in pairs:
                _flipcore_rules.legal_moves(side1, side2, to_move)

        rows.insert(1, ("_flipcore_rules.legal_moves (native, bitboards given)", lambda p: None))
        native_us = per_call_us(native_calls, len(pairs))
    for name, function in rows:
        if name.startswith("_flipcore_rules"):
            us = native_us
        else:
            us = per_call_us(lambda f=function: [f(p) for p in positions], len(positions))
        print(f"  {name:<56} {us:8.2f}")


def bare_run(positions: list[Position], depth: int) -> Callable[[], object]:
    boards = [(p.board(), p.to_move) for p in positions]

    def run() -> None:
        with Engine(None, autosave=False):  # a fresh table for this run
            for board, to_move in boards:
                _flipcore.minimax_moves(board, to_move, depth, -math.inf, math.inf)

    return run


def engine_run(positions: list[Position], depth: int, method: str) -> Callable[[], object]:
    def run() -> None:
        with Engine(None, autosave=False) as engine:
            answer = getattr(engine, method)
            for position in positions:
                answer(position, depth)

    return run


class CountingSearch:
    """Wraps the engine's searcher to count and time its module calls."""

    def __init__(self, inner: Callable[[Position, int], object]) -> None:
        self.inner = inner
        self.calls = 0
        self.seconds = 0.0

    def __call__(self, position: Position, depth: int, /) -> object:
        self.calls += 1
        began = time.perf_counter()
        try:
            return self.inner(position, depth)
        finally:
            self.seconds += time.perf_counter() - began


def module_calls(positions: list[Position], depth: int, method: str) -> tuple[int, float]:
    """The module calls one answer run makes, and the seconds bare calls on
    those same (position, depth) pairs take on a fresh table."""
    asked: list[tuple[Position, int]] = []

    def recording(position: Position, depth: int, /) -> object:
        asked.append((position, depth))
        return inner(position, depth)

    with Engine(None, autosave=False) as engine:
        inner = engine._search
        engine._search = recording  # type: ignore[assignment]
        answer = getattr(engine, method)
        for position in positions:
            answer(position, depth)
    calls = [(p.board(), p.to_move, d) for p, d in asked]

    def replay() -> None:
        with Engine(None, autosave=False):
            for board, to_move, d in calls:
                _flipcore.minimax_moves(board, to_move, d, -math.inf, math.inf)

    return len(calls), best_of(3, replay)


def bench_answers(positions: list[Position], plan: list[tuple[int, int, int]]) -> None:
    print("\nthe answer layer against bare minimax_moves (fresh table each run, best of runs):")
    print(f"  {'depth':>5} {'positions':>9} {'bare ms':>9}  {'call':<12} {'ms':>9} {'ratio':>6}"
          f" {'calls':>6} {'same-calls ms':>13} {'python ratio':>12}")
    for depth, count, runs in plan:
        chosen = sample(positions, count)
        bare = best_of(runs, bare_run(chosen, depth))
        for method in ("best_moves", "move_values"):
            took = best_of(runs, engine_run(chosen, depth, method))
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
    with WorkerEngine(None, autosave=False) as worker:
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
        plan = [(1, 400, 7), (4, 100, 5), (6, 24, 3)]
    bench_answers(positions, plan)
    bench_worker(positions, 60 if args.quick else 300)
    return 0


if __name__ == "__main__":
    sys.exit(main())
