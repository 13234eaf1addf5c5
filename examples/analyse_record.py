"""Replays a game record and asks the engine about the position it reaches.

    python examples/analyse_record.py [RECORD] [AI-DATA-FILE]

Without a file the engine works on a scratch one, so your own AI data is
never touched.
"""

import sys
import tempfile
from pathlib import Path

from flipcore import Engine, RecordError, replay_record, square_name
from flipcore.draw.text import draw_board
from flipcore.apps.answer_text import format_line


def main(record: str, ai_data: Path) -> int:
    try:
        game = replay_record(record)
    except RecordError as e:
        print(f"bad record: {e}", file=sys.stderr)
        return 2
    position = game.position
    print(draw_board(position))
    with Engine(ai_data, depth=5) as engine:
        best = engine.best_moves(position)
        # `ties` holds the moves verified to reach the value; the search's own
        # list (`moves`) may also hold moves only bounded at it.
        print("best:", " ".join(square_name(m) for m in best.ties), f"value {best.value:+.2f}")
        print("line:", format_line(best.pv))
        for entry in engine.move_values(position):
            print(f"  {square_name(entry.move)} {entry.value:+.2f}")
    return 0


if __name__ == "__main__":
    record = sys.argv[1] if len(sys.argv) > 1 else "f5d6c3d3c4"
    if len(sys.argv) > 2:
        sys.exit(main(record, Path(sys.argv[2])))
    with tempfile.TemporaryDirectory() as scratch:
        sys.exit(main(record, Path(scratch) / "ai-data.bin"))
