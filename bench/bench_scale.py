"""Scaling of the batch tools: positions per second against the workers.

    ./dev run python3 bench/bench_scale.py [--games G] [--depth D] [--exact-empties N]
        [--baseline RATE] [--quick]

Prints, for one fixed analysis job (G seeded random games, every position at
depth D): the rate on 1, 2, 4, 8, ... local worker processes up to the cores,
with the parallel efficiency (rate / (workers x the rate on one)) and the
start-up time of that many workers (already inside each run's time), how
busy the workers were, how much slower the same searches ran than on one
worker and the share of a core the workers got while searching (a machine
shared with other work shows in the last two); the same
job on a Dask LocalCluster and on a scheduler and workers started as
separate `dask` processes on 127.0.0.1, against the process pool with as
many workers; and the time and peak memory of merging N part files.
With --baseline (a one-worker rate measured elsewhere, e.g. at an earlier
commit on the same games), the one-worker rate is also given as a multiple
of it. The figures depend on what else the machine is running: say so with
them.
"""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from flipcore import legal_moves, play, settle, start_position
from flipcore.aidata import layout
from flipcore.apps.batch.dask_processes import local_dask_processes
from flipcore.apps.commands.batch import ANALYSE_EXACT_EMPTIES
from flipcore.apps.batch.executors import DaskExecutor, Events, Executor, LocalExecutor, usable_cores
from flipcore.formats.collection import GameRecord
from flipcore.apps.batch.jobs import Budget, Job, Outcome
from flipcore.apps.batch.plan import chunk_count, split
from flipcore.apps.batch.run import Work, fresh_keys
from flipcore.game.rules import is_game_over


def random_games(count: int, seed: int = 1) -> list[GameRecord]:
    rng = random.Random(seed)
    games = []
    for number in range(1, count + 1):
        position, moves = settle(start_position()), []
        while not is_game_over(position):
            move = rng.choice(legal_moves(position))
            moves.append(move)
            position = settle(play(position, move))
        games.append(GameRecord("bench", number, tuple(moves)))
    return games


def timed_run(
    work: Work, executor: Executor, keys: bytes, scratch: Path, chunks_for: int
) -> tuple[float, int, float, float]:
    """Wall seconds, searches, and the wall and CPU seconds the workers spent in chunks."""
    plan = split(work.weights(), chunk_count(len(work.games), chunks_for))
    weights = work.weights()
    order = sorted(range(len(plan)), key=lambda i: -sum(weights[j] for j in plan[i]))
    jobs = [work.job(i, plan[i], keys) for i in order]
    outcomes: list[Outcome] = []
    began = time.perf_counter()
    executor.run(
        jobs,
        lambda i: str(scratch / f"part-{i}.bin"),
        Events(lambda n: None, outcomes.append, lambda i, why: print("failed", i, why)),
    )
    wall = time.perf_counter() - began
    return (
        wall,
        sum(o.searches for o in outcomes),
        sum(o.seconds for o in outcomes),
        sum(o.cpu_seconds for o in outcomes),
    )


def scaling(work: Work, keys: bytes, scratch: Path, cores: int) -> dict[int, float]:
    counts = [n for n in (1, 2, 4, 8, 16, 32, 64) if n <= cores]
    if cores not in counts:
        counts.append(cores)
    print(
        f"{'workers':>7} {'seconds':>8} {'positions/s':>12} {'efficiency':>10} {'start-up s':>10} {'busy':>5} {'slowdown':>8} {'cpu/wall':>8} {'after start-up':>14}"
    )
    rates: dict[int, float] = {}
    in_chunks: dict[int, float] = {}
    cpu: dict[int, float] = {}
    steady: dict[int, float] = {}
    tiny = Work("analyse", Budget(depth=1), games=[GameRecord("tiny", 1, ((5, 4),))] * 64, save_table=False)
    for n in counts:
        startup, _, _, _ = timed_run(tiny, LocalExecutor(n), keys, scratch, n)
        seconds, searches, in_chunks[n], cpu[n] = timed_run(work, LocalExecutor(n), keys, scratch, n)
        rates[n] = searches / seconds
        efficiency = rates[n] / (n * rates[1])
        # busy: the share of the workers' time spent in chunks (the rest is start-up, hand-over, the tail);
        # slowdown: the same searches' time against one worker (the machine shared with itself and others).
        busy = in_chunks[n] / (n * seconds)
        slowdown = in_chunks[n] / in_chunks[1]
        # cpu/wall: the CPU the workers got while in chunks; below 1 when other work takes the cores.
        share = cpu[n] / in_chunks[n]
        # after start-up: the efficiency once the workers are running (start-up is paid once a run).
        steady[n] = searches / max(1e-9, seconds - startup)
        after = steady[n] / (n * steady[1])
        print(
            f"{n:>7} {seconds:>8.2f} {rates[n]:>12.1f} {efficiency:>10.2f} {startup:>10.2f} {busy:>5.2f} {slowdown:>8.2f} {share:>8.2f} {after:>14.2f}",
            flush=True,
        )
    return rates


def dask_comparison(work: Work, keys: bytes, scratch: Path, workers: int) -> None:
    """The pool against Dask at equal workers. A cluster outlives its runs,
    so each is timed after a first small run has loaded the package on its
    workers; the pool's time includes its start-up, paid by every run."""
    from distributed import LocalCluster

    tiny = Work("analyse", Budget(depth=1), games=[GameRecord("tiny", 1, ((5, 4),))] * 64, save_table=False)
    pool_s, searches, _, _ = timed_run(work, LocalExecutor(workers), keys, scratch, workers)
    print(f"\n{workers} workers: process pool {searches / pool_s:.1f} positions/s ({pool_s:.2f} s)")
    with LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        local_directory=str(scratch),
    ) as cluster:
        first, _, _, _ = timed_run(tiny, DaskExecutor(cluster.scheduler_address), keys, scratch, workers)
        seconds, searches, _, _ = timed_run(work, DaskExecutor(cluster.scheduler_address), keys, scratch, workers)
        print(
            f"{workers} workers: Dask LocalCluster {searches / seconds:.1f} positions/s ({seconds:.2f} s, "
            f"{seconds / pool_s:.2f} x the pool's time; first small run {first:.2f} s)"
        )
    with local_dask_processes(workers, scratch) as address:
        first, _, _, _ = timed_run(tiny, DaskExecutor(address), keys, scratch, workers)
        seconds, searches, _, _ = timed_run(work, DaskExecutor(address), keys, scratch, workers)
        print(
            f"{workers} workers: dask scheduler + workers {searches / seconds:.1f} positions/s ({seconds:.2f} s, "
            f"{seconds / pool_s:.2f} x the pool's time; first small run {first:.2f} s)"
        )


_MERGE_CHILD = """
import resource, sys, time
from flipcore.aidata import merge
began = time.perf_counter()
merge(sys.argv[2:], sys.argv[1])
print(time.perf_counter() - began, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def merge_figures(games: list[GameRecord], keys: bytes, scratch: Path, depth: int) -> None:
    """Parts made by analysing disjoint games, merged in a fresh process each time."""
    from flipcore.apps.batch.analysis import run_job

    print(f"\n{'parts':>5} {'entries in':>10} {'bytes in':>10} {'seconds':>8} {'peak RSS MB':>11}")
    for parts in (2, 8, 32):
        paths = []
        per = max(1, len(games) // parts)
        for i in range(parts):
            path = scratch / f"merge-{parts}-{i}.bin"
            chosen = tuple(games[(i * per + k) % len(games)] for k in range(per))
            run_job(Job(i, Budget(depth=depth, exact_empties=ANALYSE_EXACT_EMPTIES), keys, games=chosen), str(path))
            paths.append(str(path))
        entries = sum(layout.header_count(Path(p).read_bytes()) for p in paths)
        size = sum(os.path.getsize(p) for p in paths)
        out = subprocess.run(
            [sys.executable, "-c", _MERGE_CHILD, str(scratch / "merged.bin"), *paths],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.split()
        print(f"{parts:>5} {entries:>10} {size:>10} {float(out[0]):>8.3f} {int(out[1]) / 1024:>11.1f}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--games", type=int, default=160)
    parser.add_argument("--depth", type=int, default=6)
    parser.add_argument("--cores", type=int, default=usable_cores())
    parser.add_argument(
        "--exact-empties",
        type=int,
        default=ANALYSE_EXACT_EMPTIES,
        metavar="N",
        help=f"the solver's reach, as batch analysis's option (default {ANALYSE_EXACT_EMPTIES}; 0: never)",
    )
    parser.add_argument(
        "--baseline", type=float, metavar="RATE", help="a one-worker rate in positions/s to compare with"
    )
    parser.add_argument("--quick", action="store_true", help="fewer games, shallower: a smoke run")
    parser.add_argument("--only", choices=("scaling", "dask", "merge"), default=None, help="run one part alone")
    args = parser.parse_args()
    if args.quick:
        args.games, args.depth, args.cores = 8, 3, min(args.cores, 4)
    games = random_games(args.games)
    budget = Budget(depth=args.depth, exact_empties=args.exact_empties)
    work = Work("analyse", budget, games=games, save_table=False)
    load = os.getloadavg()
    print(
        f"analysis of {len(games)} games ({sum(len(g.moves) for g in games)} positions) at depth {args.depth}, "
        f"solved from {args.exact_empties} empty squares; {os.cpu_count()} cores, load average {load[0]:.1f} at the start"
    )
    with tempfile.TemporaryDirectory(prefix="flipcore-bench-") as tmp:
        scratch = Path(tmp)
        fresh_keys(scratch / "keys.bin")
        keys = (scratch / "keys.bin").read_bytes()
        if args.only in (None, "scaling"):
            rates = scaling(work, keys, scratch, args.cores)
            if args.baseline:
                print(f"one worker: {rates[1]:.1f} positions/s, {rates[1] / args.baseline:.2f} x the baseline {args.baseline:.1f}")
        if args.only in (None, "dask"):
            dask_comparison(work, keys, scratch, min(4, args.cores))
        if args.only in (None, "merge"):
            merge_figures(games, keys, scratch, max(1, args.depth - 1))
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
