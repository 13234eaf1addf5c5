"""Times the search suite of this checkout against that of an earlier revision.

    ./dev bench --against REV [--rounds N] [--depth D]
    python3 tools/bench_against.py REV [--rounds N] [--depth D]

REV is checked out into a temporary git worktree, and its benchmark built into a
directory beside it (both outside this checkout, both removed afterwards); this
checkout's is the bench preset (build/bench). The two suites then run in turns, N
rounds each, so that whatever else loads the machine weighs on both alike, and
the best time of each is compared. When both benchmarks print a signature line,
the two lines are shown as well: equal lines mean both revisions decide the same.

The worktree is made where git is (the host); both builds and every run happen
in the build environment, which the script enters through ./dev when it is not
already in it, so that the two benchmarks come from one compiler.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parent.parent
BENCH = Path("bench/flipcore_bench")
TIME = re.compile(r"total time\s+([0-9.]+) s")
SIGNATURE = re.compile(r"signature\s+(.+)")


def quiet(command: list[str], cwd: Path) -> None:
    """Runs a build step, showing its output only when it fails."""
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        sys.exit(f"bench_against: {' '.join(command)} failed")


def configure_and_build(source: Path, build: Path) -> Path:
    quiet(["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
           "-DCMAKE_BUILD_TYPE=Release", "-DFLIPCORE_BENCH=ON", "-DFLIPCORE_MODULE=OFF",
           "-DFLIPCORE_TESTS=OFF"], cwd=source)
    quiet(["cmake", "--build", str(build), "--target", "flipcore_bench", "-j4"], cwd=source)
    return build / BENCH


def build_current() -> Path:
    for step in (["cmake", "--preset", "bench"], ["cmake", "--build", "--preset", "bench", "-j4"]):
        quiet(step, cwd=CHECKOUT)
    return CHECKOUT / "build" / "bench" / BENCH


def in_build_environment() -> bool:
    return bool(os.environ.get("FLIPCORE_IN_ROOT")) or (
        sys.version_info >= (3, 14) and shutil.which("cmake") is not None
        and shutil.which("ninja") is not None)


def add_worktree(rev: str, scratch: Path) -> Path:
    if shutil.which("git") is None:
        sys.exit("bench_against: needs git; run ./dev bench --against REV where git is")
    source = scratch / "source"
    quiet(["git", "worktree", "add", "--detach", str(source), rev], cwd=CHECKOUT)
    return source


def remove_worktree(scratch: Path) -> None:
    source = scratch / "source"
    if source.exists():
        subprocess.run(["git", "worktree", "remove", "--force", str(source)], cwd=CHECKOUT,
                       capture_output=True)
    subprocess.run(["git", "worktree", "prune"], cwd=CHECKOUT, capture_output=True)


def run_suite(bench: Path, depth: int) -> tuple[float, str | None]:
    """The suite's total time in seconds, and its signature line when it prints one."""
    done = subprocess.run([str(bench), "--search-only", f"--depth={depth}"], capture_output=True,
                          text=True, check=True)
    seconds = TIME.search(done.stdout)
    if seconds is None:
        sys.exit(f"bench_against: no search-suite time in the output of {bench}")
    signature = SIGNATURE.search(done.stdout)
    return float(seconds.group(1)), signature.group(1).strip() if signature else None


def compare(rev: str, old: Path, new: Path, rounds: int, depth: int) -> None:
    times: dict[str, list[float]] = {"old": [], "new": []}
    signatures: dict[str, str | None] = {}
    for round_number in range(1, rounds + 1):
        for name, bench in (("old", old), ("new", new)):
            seconds, signatures[name] = run_suite(bench, depth)
            times[name].append(seconds)
        print(f"round {round_number}: {rev} {times['old'][-1]:.3f} s, "
              f"this checkout {times['new'][-1]:.3f} s", flush=True)
    best_old, best_new = min(times["old"]), min(times["new"])
    print(f"search suite, depth {depth}, best of {rounds}:")
    print(f"  {rev:<16} {best_old:.3f} s")
    print(f"  {'this checkout':<16} {best_new:.3f} s")
    print(f"  speed-up         {best_old / best_new:.2f} x (the time of {rev} over this checkout's)")
    if signatures["old"] and signatures["new"]:
        same = "same" if signatures["old"] == signatures["new"] else "DIFFERENT"
        print(f"  signatures       {same}: {signatures['old']} / {signatures['new']}")


def build_and_compare(rev: str, source: Path, rounds: int, depth: int) -> None:
    """Inside the build environment: both builds, then the interleaved runs."""
    new = build_current()
    print(f"building {rev} in {source.parent} ...", flush=True)
    old = configure_and_build(source, source.parent / "build")
    compare(rev, old, new, rounds, depth)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rev", help="the revision to compare with (anything git rev-parse takes)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--depth", type=int, default=9)
    # Given by the script to itself when it re-enters through ./dev: REV's worktree.
    parser.add_argument("--checked-out", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.checked_out:
        build_and_compare(args.rev, args.checked_out, args.rounds, args.depth)
        return 0
    scratch = Path(tempfile.mkdtemp(prefix="flipcore-bench-against-"))
    try:
        source = add_worktree(args.rev, scratch)
        if in_build_environment():
            build_and_compare(args.rev, source, args.rounds, args.depth)
            return 0
        return subprocess.run([str(CHECKOUT / "dev"), "run", "python3.14", __file__, args.rev,
                               f"--rounds={args.rounds}", f"--depth={args.depth}",
                               f"--checked-out={source}"]).returncode
    finally:
        remove_worktree(scratch)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
