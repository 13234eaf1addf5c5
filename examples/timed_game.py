"""The engine plays both sides of a game, thinking a tenth of a second a move
(a hard limit: the worker process is interrupted at the deadline), and prints
the depth each budget allowed and how long the move really took.

    python examples/timed_game.py [SECONDS-PER-MOVE]
"""

import sys
import tempfile
import time
from pathlib import Path

from flipcore import format_record, is_game_over, legal_moves, pass_turn, play, square_name, start_position
from flipcore.game.position import Move
from flipcore.engine.worker import WorkerEngine


def main(seconds: float) -> None:
    position = start_position()
    moves: list[Move] = []
    began = time.perf_counter()
    with tempfile.TemporaryDirectory() as scratch, WorkerEngine(Path(scratch) / "ai-data.bin") as engine:
        while not is_game_over(position):
            if not legal_moves(position):
                position = pass_turn(position)
                continue
            asked = time.perf_counter()
            result = engine.best_moves(position, seconds=seconds)
            took = time.perf_counter() - asked
            assert result.best is not None
            print(f"{len(moves) + 1:2} {square_name(result.best)}  depth {result.depth:2}  {took:.3f} s")
            position = play(position, result.best)
            moves.append(result.best)
    print(format_record(moves))
    print(f"{len(moves)} moves in {time.perf_counter() - began:.1f} s")


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 0.1)
