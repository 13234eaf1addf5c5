"""The engine plays both sides of a game, thinking about a tenth of a second
a move, and prints the depth each budget allowed.

    python examples/timed_game.py [SECONDS-PER-MOVE]
"""

import sys
import tempfile
from pathlib import Path

from flipcore import Engine, format_record, is_game_over, legal_moves, pass_turn, play, square_name, start_position
from flipcore.position import Move


def main(seconds: float) -> None:
    position = start_position()
    moves: list[Move] = []
    with tempfile.TemporaryDirectory() as scratch, Engine(Path(scratch) / "ai-data.bin") as engine:
        while not is_game_over(position):
            if not legal_moves(position):
                position = pass_turn(position)
                continue
            result = engine.best_moves(position, seconds=seconds)
            move = result.moves[0]
            print(f"{len(moves) + 1:2} {square_name(move)}  depth {result.depth:2}  {result.seconds:.3f} s")
            position = play(position, move)
            moves.append(move)
    print(format_record(moves))


if __name__ == "__main__":
    main(float(sys.argv[1]) if len(sys.argv) > 1 else 0.1)
