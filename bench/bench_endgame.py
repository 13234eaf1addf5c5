"""The exact endgame solver on the FFO positions #40-#59, one core.

For each position: its number, empties, the margin and best moves found
against the published ones (for the side to move), time, nodes and nodes/s;
then the totals of #40-#49. Last, for the default "solve at most N empties"
(flipcore.engine.endgame.EXACT_EMPTIES): the mean and longest solve of the
positions on the best lines of #40-#49 at 20, 18, 16 and 14 empties. The positions come from the shared test data
(FLIPCORE_TEST_DATA, or ../shared/data beside the checkout); without them the
benchmark says so and prints nothing.
A run stops after --max-number (default 49: #50-#59 take minutes each).

    ./dev run python3 bench/bench_endgame.py [--max-number 59]
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

import _flipcore_endgame
from flipcore.engine.endgame import solve
from flipcore.game.notation import parse_board_string, parse_square, square_name
from flipcore.game.position import Move, Position, empties
from flipcore.game.rules import play


def ffo_file() -> Path | None:
    root = Path(__file__).resolve().parents[1]
    for base in (os.environ.get("FLIPCORE_TEST_DATA"), root / ".." / "shared" / "data"):
        if base and (Path(base) / "ffo" / "ffo-40-59.txt").is_file():
            return Path(base) / "ffo" / "ffo-40-59.txt"
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-number", type=int, default=49, help="the last FFO number to solve")
    args = parser.parse_args()
    path = ffo_file()
    if path is None:
        print("endgame: no FFO positions (set FLIPCORE_TEST_DATA); nothing measured")
        return 0
    kernel = _flipcore_endgame.solve(0, 0)["kernel"]
    print(f"endgame solver, kernel {kernel}, one core: FFO #40-#{args.max_number}")
    print(f"{'#':>3} {'empt':>4} {'found':>6} {'published':>9}  {'best found':<12} {'published best':<14} "
          f"{'seconds':>8} {'nodes':>14} {'Mnodes/s':>8}")
    total_seconds = 0.0
    total_nodes = 0
    wrong = 0
    lines: list[tuple[Position, list[Move | None]]] = []
    for number, line in enumerate(path.read_text().splitlines(), 40):
        if number > args.max_number:
            break
        squares, side, *scores = line.replace(";", " ").split()
        published = {parse_square(s.split(":")[0]): int(s.split(":")[1]) for s in scores}
        top = max(published.values())
        position = parse_board_string(squares + side)
        solution = solve(position)
        margin = solution.margin if position.to_move == 1 else -solution.margin
        exact = margin == top and all(published.get(m) == top for m in solution.best)
        wrong += not exact
        if number <= 49:
            lines.append((position, solution.pv))
            total_seconds += solution.seconds
            total_nodes += solution.nodes
        found = " ".join(square_name(m) for m in solution.best)
        expected = " ".join(square_name(m) for m, v in published.items() if v == top)
        print(
            f"{number:>3} {squares.count('-'):>4} {margin:>+6} {top:>+9}  {found:<12} {expected:<14} "
            f"{solution.seconds:>8.3f} {solution.nodes:>14,} {solution.nodes / solution.seconds / 1e6:>8.1f}"
            + ("" if exact else "  WRONG"),
            flush=True,
        )
    if total_nodes:
        print(
            f"#40-#{min(args.max_number, 49)}: {total_seconds:.2f} s, {total_nodes:,} nodes, "
            f"{total_nodes / total_seconds / 1e6:.1f} M nodes/s"
        )
    print(f"{wrong} wrong")
    by_empties(lines)
    return 1 if wrong else 0


def by_empties(lines: list[tuple[Position, list[Move | None]]]) -> None:
    """Solve times of the positions on the best lines, by their empties."""
    at: dict[int, list[Position]] = {n: [] for n in (20, 18, 16, 14)}
    for position, pv in lines:
        for move in pv:
            if empties(position) in at:
                at[empties(position)].append(position)
            position = Position(position.cells, 3 - position.to_move) if move is None else play(position, move)
    for n, positions in at.items():
        if positions:
            times = [solve(p).seconds for p in positions]
            print(f"{n} empties: {len(times)} positions on the best lines, "
                  f"mean {sum(times) / len(times):.3f} s, longest {max(times):.3f} s")


if __name__ == "__main__":
    sys.exit(main())
