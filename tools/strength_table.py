#!/usr/bin/env python3
"""The strength table: flipcore at several depths (and a time per move)
against gtp-rhino's levels, each pairing a match over balanced openings with
colours swapped.

Run by hand, in the build root, e.g.

    ./dev run python3 tools/strength_table.py --jobs 4          # play, then tabulate
    ./dev run python3 tools/strength_table.py --table-only      # tabulate what is there

Each pairing's match output goes to OUT/<pairing>.txt (its games to
OUT/<pairing>-games.txt and .ggf); a pairing whose output already ends with
a summary is not played again, so an interrupted run resumes. The table,
OUT/table.md, is built from whatever outputs are complete.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

RHINO = "/usr/games/gtp-rhino"
DEFAULT_OUT = Path("docs/strength")


def pairings(players: list[str], levels: list[int]) -> list[tuple[str, int]]:
    return [(player, level) for player in players for level in levels]


def stem(player: str, level: int) -> str:
    return re.sub(r"[^a-z0-9.]+", "-", f"{player}-rhino-l{level}")


def is_complete(path: Path) -> bool:
    return path.exists() and "Elo difference" in path.read_text(encoding="utf-8", errors="replace")


def play(player: str, level: int, games: int, openings: str, out: Path) -> str:
    output = out / f"{stem(player, level)}.txt"
    if is_complete(output):
        return f"{output}: already complete"
    command = [
        sys.executable, "-m", "flipcore", "match", player, f"gtp:{RHINO} -l {level}",
        "--games", str(games), "--openings", openings, "--records", str(out / f"{stem(player, level)}-games"),
    ]  # fmt: skip
    with open(output, "w", encoding="utf-8") as f:
        f.write("$ " + " ".join(command) + "\n")
        f.flush()
        status = subprocess.run(command, stdout=f, stderr=subprocess.STDOUT).returncode
    return f"{output}: exit status {status}"


def summary_of(path: Path) -> dict[str, str] | None:
    if not is_complete(path):
        return None
    text = path.read_text(encoding="utf-8")
    found: dict[str, str] = {}
    patterns = {
        "wdl": r"^A: (\d+) wins, (\d+) draws, (\d+) losses in",
        "discs": r"average disc differential for A: (\S+)",
        "score": r"score of A: (\S+) \(95% interval (\S+) \.\. (\S+)\)",
        "elo": r"Elo difference A - B: (\S+) \(95% interval (\S+) \.\. (\S+)\)",
        "time": r"time per move of flipcore\S*: average (\S+) s",
    }
    for key, pattern in patterns.items():
        match = re.search(pattern, text, re.MULTILINE)
        if match is None:
            found[key] = "?"
        elif key == "wdl":
            found[key] = "/".join(match.groups())
        elif key in ("score", "elo"):
            found[key] = f"{match.group(1)} ({match.group(2)} .. {match.group(3)})"
        else:
            found[key] = match.group(1)
    return found


def table(players: list[str], levels: list[int], out: Path) -> str:
    lines = [
        "| flipcore | gtp-rhino | W/D/L | disc diff | score (95% interval) | Elo (95% interval) | flipcore s/move |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    for player, level in pairings(players, levels):
        found = summary_of(out / f"{stem(player, level)}.txt")
        if found is None:
            continue
        lines.append(
            f"| {player} | -l {level} | {found['wdl']} | {found['discs']} | {found['score']} "
            f"| {found['elo']} | {found['time']} |"
        )
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument(
        "--players",
        nargs="+",
        default=["flipcore:depth=2", "flipcore:depth=4", "flipcore:depth=6", "flipcore:depth=8", "flipcore:seconds=0.5"],
    )
    parser.add_argument("--levels", nargs="+", type=int, default=[1, 2, 3, 4])
    parser.add_argument("--games", type=int, default=40)
    parser.add_argument("--openings", default="balanced")
    parser.add_argument("--jobs", type=int, default=4, help="matches played at once (default 4)")
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    parser.add_argument("--table-only", action="store_true")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    if not args.table_only:
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [
                pool.submit(play, player, level, args.games, args.openings, args.out)
                for player, level in pairings(args.players, args.levels)
            ]
            for future in futures:
                print(future.result(), flush=True)
    text = table(args.players, args.levels, args.out)
    (args.out / "table.md").write_text(text, encoding="utf-8")
    print(text)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
