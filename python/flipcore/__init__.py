"""flipcore: a Reversi (Othello) engine and the tools around it.

The engine itself is the extension module `_flipcore`; this package gives it
a game API:

- `Position`, the 64 squares and the side to move, convertible to and from
  the engine's board (8 lists of 8 ints, [row][col]; 0 empty, 1 and 2 the
  sides); `start_position()`;
- the rules: `legal_moves`, `play`, `must_pass`, `pass_turn`, `settle`,
  `is_game_over`, `disc_counts`, `winner`;
- `Board`, a game in progress with `push`/`pop` and a move stack, and
  `play_out`, the one loop that plays a game to its end;
- notation: squares a1..h8 (`square_name`, `parse_square`), game records
  such as "f5d6c3" with implicit passes (`parse_record`, `replay_record`,
  `format_record`) and board strings of 64 characters, or 65 with the side
  to move;
- `Engine`, which owns the AI data file and answers `best_moves` (to a depth
  or a time budget) and `move_values`; `DamagedAiData` when the file's
  answers break the rules.

Side 1 is X (black) and moves first. Values are seen from side 1.
"""

from flipcore.engine.ai_data_session import DamagedAiData, default_ai_data_path
from flipcore.game.board import Board, play_out
from flipcore.engine.limits import DEFAULT_DEPTH, MAX_DEPTH
from flipcore.engine.local_engine import Engine
from flipcore.engine.search import MoveValue, SearchResult
from flipcore.game.result import Result, result_of
from flipcore.game.value_scale import Evaluation
from flipcore.game.notation import board_string, parse_board_string, parse_side, parse_square, square_name
from flipcore.game.position import Move, Position, disc_counts, opponent, start_position
from flipcore.game.record import Game, RecordError, format_record, parse_record, replay, replay_record
from flipcore.game.rules import flips, is_game_over, is_legal, legal_moves, must_pass, pass_turn, play, settle, winner

__all__ = [
    "DEFAULT_DEPTH",
    "MAX_DEPTH",
    "Evaluation",
    "Result",
    "result_of",
    "Board",
    "DamagedAiData",
    "Engine",
    "Game",
    "Move",
    "MoveValue",
    "Position",
    "RecordError",
    "SearchResult",
    "board_string",
    "default_ai_data_path",
    "disc_counts",
    "flips",
    "format_record",
    "is_game_over",
    "is_legal",
    "legal_moves",
    "must_pass",
    "opponent",
    "parse_board_string",
    "parse_record",
    "parse_side",
    "parse_square",
    "pass_turn",
    "play",
    "play_out",
    "replay",
    "replay_record",
    "settle",
    "square_name",
    "start_position",
    "winner",
]
