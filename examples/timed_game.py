"""The engine plays both sides of a game, thinking about a tenth of a second
a move, and prints the depth each budget allowed.

    python examples/timed_game.py [SECONDS-PER-MOVE]
"""

import sys
import tempfile
from pathlib import Path

from flipcore import Board, Engine, Move, Position, play_out, square_name


def main(seconds: float) -> None:
    with tempfile.TemporaryDirectory() as scratch, Engine(Path(scratch) / "ai-data.bin") as engine:
        played = 0

        def choose(position: Position) -> Move:
            nonlocal played
            result = engine.best_moves(position, seconds=seconds)
            played += 1
            print(f"{played:2} {square_name(result.moves[0])}  depth {result.depth:2}  {result.seconds:.3f} s")
            return result.moves[0]

        board = play_out(Board(), choose)
    print(board.record())


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 0.1)
