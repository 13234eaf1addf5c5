"""A program's first init: _flipcore.init of a page-cached AI data file in a
fresh Python process, for a file of the default budget's size and one of about
a gigabyte. Prints the best of a few runs (seconds and MB/s of file) and how far
the child's resident set rose during the call.

The files are random records in the engine's layout (see bench_aidata.py),
written in no order of the child's hashes, as another process saves them.

    ./dev run python3 bench/bench_init.py [--mb 256 1024] [--runs 3] [--dir DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

from flipcore.aidata import layout
from flipcore.aidata.budget import DEFAULT_BUDGET_BYTES

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_aidata import generate, warm  # noqa: E402

# The child: the peak of its resident set reset just before the call, where the
# kernel lets it be (clear_refs), so that the figure is the call's own.
CHILD = """
import json, sys, time
import _flipcore

def status_kb(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0

try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
except OSError:
    pass
before = status_kb("VmRSS")
started = time.perf_counter()
_flipcore.init(sys.argv[1])
seconds = time.perf_counter() - started
print(json.dumps({"seconds": seconds, "grown_mb": (status_kb("VmHWM") - before) / 1024}))
"""


def first_init(path: str) -> dict[str, float]:
    """The child's figures: the call's seconds and its resident set's rise in MB."""
    done = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, check=True)
    figures: dict[str, float] = json.loads(done.stdout.strip().splitlines()[-1])
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    default_mb = DEFAULT_BUDGET_BYTES // 1_000_000
    parser.add_argument("--mb", type=int, nargs="+", default=[default_mb, 1000], help="file sizes in MB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="flipcore-bench-init-", dir=args.dir)
    try:
        keys = random.Random(1).randbytes(layout.KEYS.size)
        for mb in args.mb:
            path = os.path.join(work, f"ai-{mb}.bin")
            records = len(generate(path, keys, mb, 1, None))
            warm(path)
            size = os.path.getsize(path)
            runs = [first_init(path) for _ in range(args.runs)]
            best = min(runs, key=lambda r: r["seconds"])
            print(
                f"first init of a {size / 1e6:.0f} MB file ({records:,} records): {best['seconds']:.3f} s, "
                f"{size / 1e6 / best['seconds']:.0f} MB/s; resident set +{best['grown_mb']:.0f} MB during the call",
                flush=True,
            )
            os.remove(path)
    finally:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
