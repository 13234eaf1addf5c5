"""Writes python/flipcore/data/openings.txt: the balanced openings shipped
with the package, valued by the engine on a scratch table.

    ./dev run python3 tools/make_openings.py [--plies 6] [--depth 8] [--count 48]
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

from flipcore.game.openings import format_openings, generate
from flipcore.engine.worker import WorkerEngine

OUT = Path(__file__).resolve().parent.parent / "python" / "flipcore" / "data" / "openings.txt"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plies", type=int, default=6)
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--count", type=int, default=48)
    parser.add_argument("--out", type=Path, default=OUT)
    args = parser.parse_args(argv)
    began = time.perf_counter()
    # No file: the values come from this search alone, not from a user's table.
    with WorkerEngine(None, depth=args.depth) as engine:
        openings = generate(lambda p: engine.best_moves(p).value, args.plies, args.count)
    args.out.write_text(format_openings(openings, args.plies, args.depth), encoding="utf-8")
    print(f"{len(openings)} openings in {args.out} ({time.perf_counter() - began:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
