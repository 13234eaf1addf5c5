"""Runs the libFuzzer targets for a while, then their regression cases.

    fuzz/run_fuzz.py BUILD_DIR [--seconds N] [--no-regressions] [TARGET...]

A target is fuzz/TARGET.cpp, built by the fuzz preset into BUILD_DIR/fuzz/TARGET;
without TARGETs every one runs, all at once (one process each). Each starts from
the committed seeds in fuzz/corpus/TARGET, which it only reads: new inputs go to
BUILD_DIR/reports/corpus/TARGET, a faulty input to BUILD_DIR/reports/artifacts/.
Then every input in fuzz/regressions/TARGET (past faults) runs once. --seconds 0
runs only the regression cases. A line of figures per fuzzed target; exit status 1
when a target finds a fault or a regression case fails.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from pathlib import Path

FUZZ_DIR = Path(__file__).resolve().parent
# Larger inputs only slow a target down: a search input is a board, a window and
# a few table entries.
MAX_LEN = {"fuzz_search": 256}
# A reservation that an input's bytes do not back trips the malloc limit long
# before the machine could meet it.
LIMITS = ["-rss_limit_mb=1024", "-malloc_limit_mb=512", "-timeout=20"]
# Where a report starts: the sanitizers', libFuzzer's or the target's own (fuzz_x: ...).
FAULT = re.compile(r"ERROR: |==ERROR|fuzz_\w+: |runtime error:|out-of-memory|malloc\(")


def flags(target: str) -> list[str]:
    return [*LIMITS, f"-max_len={MAX_LEN.get(target, 8192)}"]


def start_fuzzing(build: Path, target: str, seconds: int) -> subprocess.Popen[bytes]:
    reports = build / "reports"
    work = reports / "corpus" / target
    work.mkdir(parents=True, exist_ok=True)
    (reports / "artifacts").mkdir(exist_ok=True)
    command = [
        str(build / "fuzz" / target), *flags(target), f"-max_total_time={seconds}",
        "-print_final_stats=1", f"-artifact_prefix={reports / 'artifacts'}/{target}-",
        str(work), str(FUZZ_DIR / "corpus" / target),
    ]
    with open(reports / f"{target}.log", "wb") as log:
        return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)


def figures(log: str) -> str:
    stats = dict(re.findall(r"^stat::(\w+):\s*(\d+)", log, re.MULTILINE))
    done = re.findall(r"Done \d+ runs in (\d+) second", log)
    return (f"{stats.get('number_of_executed_units', '?')} executions in "
            f"{done[-1] if done else '?'} s ({stats.get('average_exec_per_sec', '?')}/s), "
            f"{stats.get('new_units_added', '?')} new inputs, "
            f"peak RSS {stats.get('peak_rss_mb', '?')} MB")


def fuzz(build: Path, targets: list[str], seconds: int) -> bool:
    runs = {target: start_fuzzing(build, target, seconds) for target in targets}
    ok = True
    for target, run in runs.items():
        status = run.wait()
        log = (build / "reports" / f"{target}.log").read_text(errors="replace")
        if status != 0:
            fault = FAULT.search(log)
            lines = log[fault.start():] if fault else log
            print("\n".join(lines.splitlines()[:40]), file=sys.stderr)
            print(f"{target} found a fault; the input is under {build / 'reports/artifacts'}",
                  file=sys.stderr)
            ok = False
        else:
            print(f"{target:17} {figures(log)}")
    return ok


def run_regressions(build: Path, target: str) -> bool:
    cases = sorted((FUZZ_DIR / "regressions" / target).glob("*"))
    if not cases:
        return True
    run = subprocess.run([str(build / "fuzz" / target), *flags(target), *map(str, cases)],
                         capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        print("\n".join((run.stdout + run.stderr).splitlines()[-40:]), file=sys.stderr)
        print(f"a regression case of {target} fails", file=sys.stderr)
        return False
    print(f"{target}: {len(cases)} regression cases pass")
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=Path, help="the fuzz preset's build directory")
    parser.add_argument("targets", nargs="*", help="default: every fuzz/fuzz_*.cpp")
    parser.add_argument("--seconds", type=int, default=300, help="fuzzing time (0: none)")
    parser.add_argument("--no-regressions", action="store_true")
    args = parser.parse_args()
    targets = args.targets or sorted(p.stem for p in FUZZ_DIR.glob("fuzz_*.cpp"))
    ok = True
    if args.seconds > 0:
        print(f"== fuzzing {', '.join(targets)} for {args.seconds} s", flush=True)
        ok = fuzz(args.build, targets, args.seconds)
    if not args.no_regressions:
        for target in targets:
            ok = run_regressions(args.build, target) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
