"""`play`: a human against the engine in the terminal.

The human types squares such as `d3`, or `hint`, `undo`, `help` and `quit`;
end of input counts as `quit`. The AI data file is saved when the game ends
or is left (unless --no-save), so the next game starts with this one's table.
"""

from __future__ import annotations

import argparse
from collections.abc import Callable
from dataclasses import dataclass, field

from ..board import Board
from ..display import draw_board, format_moves, format_score, format_value, side_name
from ..engine import DEFAULT_DEPTH, Engine
from ..notation import SIDE_LETTERS, parse_square, square_name
from ..options import add_ai_data_options, depth_arg, open_engine, side_arg
from ..position import Move, Position
from ..rules import is_game_over, legal_moves, winner
from ..search.wording import format_answer_value, format_depth

# A hint also lists the value of every move when searches are this shallow.
HINT_ALL_MAX_DEPTH = 6

HELP = "Commands: a square such as d3, hint, undo (take back your last move), quit."


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--depth", type=depth_arg, default=DEFAULT_DEPTH, help=f"engine search depth in plies (default {DEFAULT_DEPTH})"
    )
    parser.add_argument(
        "--side",
        type=side_arg,
        default=1,
        help="your side: 1, X or black (moves first; the default), or 2, O or white",
    )
    add_ai_data_options(parser)


@dataclass
class Session:
    """The game so far on a Board, and the length of its move stack at each
    of the human's moves, for undo."""

    board: Board = field(default_factory=Board)
    turns: list[int] = field(default_factory=list)

    @property
    def position(self) -> Position:
        return self.board.position

    @property
    def record(self) -> str:
        return self.board.record()


def run(args: argparse.Namespace) -> int:
    with open_engine(args, args.depth) as engine:
        return play_game(engine, args.side, input, print)


def play_game(engine: Engine, human: int, read: Callable[[str], str], write: Callable[[str], None]) -> int:
    """Runs one game on `read` and `write` (input and print in the terminal)."""
    write(
        f"You play {side_name(human)} against the engine at depth {engine.depth}. "
        "Values are seen from X: positive favours X."
    )
    write(HELP)
    session = Session()
    drawn: Position | None = None
    while True:
        position = session.position
        if is_game_over(position):
            _announce_end(session, human, write)
            return 0
        if not legal_moves(position):
            who = "You have" if position.to_move == human else "The engine has"
            write(f"{who} no legal move: {side_name(position.to_move)} passes.")
            session.board.push(None)
            continue
        if position.to_move != human:
            _engine_turn(engine, session, write)
            continue
        if position != drawn:  # not again after a rejected line or a hint
            write(draw_board(position, legal_moves(position)))
            drawn = position
        try:
            line = read("your move> ").strip()
        except EOFError:
            line = "quit"
        if not _human_turn(engine, session, line, write):
            record = session.record
            write(f"Game left after {len(record) // 2} moves: {record or '(none)'}")
            return 0


def _engine_turn(engine: Engine, session: Session, write: Callable[[str], None]) -> None:
    position = session.position
    result = engine.best_moves(position)
    move = result.best
    if move is None:
        raise RuntimeError("the engine found no move where the rules allow one")
    session.board.push(move)
    write(
        f"Engine ({SIDE_LETTERS[position.to_move]}) plays {square_name(move)}, "
        f"value {format_answer_value(result.value)}, {result.seconds:.3f} s"
    )


def _human_turn(engine: Engine, session: Session, line: str, write: Callable[[str], None]) -> bool:
    """Handles one line of input; False when the human leaves the game."""
    position = session.position
    command = line.lower()
    if command in ("quit", "q", "exit"):
        return False
    if command in ("", "help", "?"):
        write(HELP)
    elif command == "undo":
        if not session.turns:
            write("Nothing to undo.")
        else:
            mark = session.turns.pop()
            taken: list[Move] = []
            while len(session.board.move_stack) > mark:
                move = session.board.pop()
                if move is not None:  # passes are not shown
                    taken.insert(0, move)
            write(f"Took back: {format_moves(taken)}")
    elif command == "hint":
        _hint(engine, position, write)
    else:
        try:
            move = parse_square(line)
        except ValueError:
            write(f"'{line}' is not a square or a command. {HELP}")
            return True
        legal = legal_moves(position)
        if move not in legal:
            write(f"{square_name(move)} is not a legal move; legal: {format_moves(legal)}")
            return True
        session.turns.append(len(session.board.move_stack))
        session.board.push(move)
        write(f"You play {square_name(move)}.")
    return True


def _hint(engine: Engine, position: Position, write: Callable[[str], None]) -> None:
    result = engine.best_moves(position)
    write(f"Hint: {format_moves(result.ties)} (value {format_answer_value(result.value)}, {format_depth(result)})")
    if engine.depth <= HINT_ALL_MAX_DEPTH and engine.depth > 0:
        values = engine.move_values(position)
        write("All moves: " + ", ".join(f"{square_name(v.move)} {format_value(v.value)}" for v in values))


def _announce_end(session: Session, human: int, write: Callable[[str], None]) -> None:
    position = session.position
    write(draw_board(position))
    side = winner(position)
    verdict = "A draw." if side == 0 else "You win." if side == human else "The engine wins."
    write(f"Game over: {format_score(position)}. {verdict}")
    write(f"Record: {session.record}")
