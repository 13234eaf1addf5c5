"""Time-budget overrun: how far past its budget a timed search answers.

    ./dev run python3 bench/bench_overrun.py [--budgets 0.05,0.1,...] [--inproc]

For each budget, a worker searches a middle-game position within it, timed
from `start` to the answer in the parent, on two kinds of table:

- fresh: a new worker without a file, so every depth is searched;
- known: the same position searched beforehand for several seconds, so the
  table answers the shallow depths at once and the next depth is far
  dearer than the earlier ones suggest (where predicting depth times fails).

With --inproc the in-process Engine (which can only predict) is measured the
same way, for comparison. Figures only; nothing passes or fails.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

from flipcore import Engine, replay_record
from flipcore.game.position import Position
from flipcore.engine.search import SearchResult
from flipcore.engine.worker import WorkerEngine

BUDGETS = (0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0)
POSITIONS = {
    "middle game": replay_record("f5d6c3d3c4f4c5b3c2e3d2c6b4").position,
    "opening": replay_record("f5f6e6f4e3").position,
}
WARM_SECONDS = 8.0

Timed = Callable[[Position, float], SearchResult]


def measure(label: str, position: Position, budget: float, search: Timed) -> tuple[float, int]:
    began = time.perf_counter()
    result = search(position, budget)
    took = time.perf_counter() - began
    print(f"  {label:<22} {budget:7.2f} {took:9.4f} {1000 * (took - budget):+10.1f} {result.depth:6d}")
    return took - budget, result.depth


def timed(engine: WorkerEngine | Engine) -> Timed:
    return lambda position, seconds: engine.best_moves(position, seconds=seconds)


def worker_rows(budgets: list[float]) -> list[float]:
    overruns = []
    for name, position in POSITIONS.items():
        for budget in budgets:
            with WorkerEngine(None) as engine:
                overruns.append(measure(f"worker fresh {name}", position, budget, timed(engine))[0])
        with WorkerEngine(None) as engine:
            engine.best_moves(position, seconds=WARM_SECONDS)
            for budget in budgets:
                overruns.append(measure(f"worker known {name}", position, budget, timed(engine))[0])
    return overruns


def inproc_rows(budgets: list[float]) -> list[float]:
    overruns = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, position in POSITIONS.items():
            for kind in ("fresh", "known"):
                for budget in budgets:
                    with Engine(Path(scratch) / f"{name}-{kind}-{budget}.bin", autosave=False) as engine:
                        if kind == "known":
                            engine.best_moves(position, seconds=WARM_SECONDS)
                        overruns.append(measure(f"in-process {kind} {name}", position, budget, timed(engine))[0])
    return overruns


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="time-budget overrun figures")
    parser.add_argument("--budgets", default=",".join(str(b) for b in BUDGETS))
    parser.add_argument("--inproc", action="store_true", help="also measure the in-process Engine")
    args = parser.parse_args(argv)
    budgets = [float(b) for b in args.budgets.split(",")]
    print(f"  {'search':<22} {'budget':>7} {'actual':>9} {'overrun ms':>10} {'depth':>6}")
    overruns = worker_rows(budgets)
    print(f"worker: largest overrun {1000 * max(overruns):+.1f} ms, median {1000 * sorted(overruns)[len(overruns) // 2]:+.1f} ms")
    if args.inproc:
        inproc = inproc_rows(budgets)
        print(f"in-process: largest overrun {1000 * max(inproc):+.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
