"""The terminal game's loop: whose turn it is, the engine's moves and the
human's lines.

Each step looks at the position: a finished game is announced once (the
prompt stays, for `undo`, `new` or `quit`), a side without a move passes, the
engine's side is searched for (through the worker engine, followed by a
thinking line), and on the human's turn one line is read: a square or a
command of `commands.COMMANDS`. The engine is told nothing between moves;
each search gets the position and the level.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TextIO

from flipcore.draw.text import format_moves
from flipcore.draw.words import side_name
from flipcore.game.notation import SIDE_LETTERS, parse_square, square_name
from flipcore.game.position import Move, Position
from flipcore.game.rules import is_game_over, legal_moves
from flipcore.engine.search import MoveValue, SearchResult
from flipcore.engine.worker import WorkerEngine, WorkerError
from flipcore.apps.terminal import render
from flipcore.apps.terminal.typed_commands import COMMANDS, help_text
from flipcore.apps.terminal.game_state import GameSession
from flipcore.apps.terminal.thinking import ThinkingLine, follow

Reader = Callable[[str], str]

PROMPT = "> "


class TerminalGame:
    """A game between the human at `read`/`out` and `engine`; `live` when
    `out` is a terminal (the thinking line is then redrawn in place)."""

    def __init__(self, engine: WorkerEngine, session: GameSession, read: Reader, out: TextIO, live: bool) -> None:
        self.engine = engine
        self.session = session
        self.read = read
        self.out = out
        self.live = live
        self.running = True
        self._shown: Position | None = None  # the position last drawn at the prompt
        self._announced: Position | None = None  # the finished position last announced
        self._worker_failed = False  # the last step ended with the worker's death

    def say(self, *lines: str) -> None:
        for line in lines:
            self.out.write(line + "\n")
        self.out.flush()

    # -------------------------------------------------------------- the loop

    def run(self) -> None:
        """Plays until the human quits (end of input counts as `quit`)."""
        self.say(
            f"You play {side_name(self.session.human_side)} against the engine at "
            f"{self.session.level.describe()}. Values are seen from X: positive favours X.",
            help_text(brief=True),
        )
        while self.running:
            self.step()

    def step(self) -> None:
        """One turn, or one line of the human's. A worker process that died
        is reported and, by the engine, started again for the next search;
        twice running, it is an error."""
        try:
            self._step()
        except WorkerError as e:
            if self._worker_failed:
                raise
            self._worker_failed = True
            self.say(f"The engine stopped: {e}. It starts again from the AI data as last saved.")
        else:
            self._worker_failed = False

    def _step(self) -> None:
        session = self.session
        position = session.position
        if is_game_over(position):
            if position != self._announced:
                self._announced = position
                self.say(render.board_view(session), render.game_over(position, session.human_side))
                self.say(render.record(session))
                self._shown = position
            self.prompt()
        elif session.must_pass():
            who = "The engine has" if session.engine_to_move() else "You have"
            self.say(f"{who} no legal move: {side_name(position.to_move)} passes.")
            session.play(None, by_engine=session.engine_to_move())
        elif session.engine_to_move():
            self.engine_moves()
        else:
            self.prompt()

    def engine_moves(self) -> None:
        position = self.session.position
        thinking = ThinkingLine(self.out, self.live)
        result = self.search(position, thinking)
        assert result.best is not None, "the side to move has a legal move"
        self.session.play(result.best, by_engine=True)
        self.say(*render.engine_move(position.to_move, result, thinking.completed_depths))

    def search(self, position: Position, thinking: ThinkingLine) -> SearchResult:
        """The engine's answer at the session's level, shown on `thinking`."""
        level = self.session.level
        if level.seconds is not None:
            search = self.engine.start(position, seconds=level.seconds)
        else:
            search = self.engine.start(position, depth=level.depth)
        return follow(search, thinking)

    def move_values(self, position: Position, depth: int) -> list[MoveValue]:
        """Every legal move's exact value at `depth`, best first."""
        return follow(self.engine.start_values(position, depth), ThinkingLine(self.out, self.live, "valuing"))

    # ----------------------------------------------------------- the human

    def prompt(self) -> None:
        position = self.session.position
        if position != self._shown:
            self.say(render.board_view(self.session))
            self._shown = position
        try:
            line = self.read(PROMPT).strip()
        except EOFError:
            line = "quit"
        self.handle(line)

    def handle(self, line: str) -> None:
        """One line of input: a square, or a command and its arguments."""
        words = line.split()
        if not words:
            return
        name, args = words[0].lower(), words[1:]
        command = COMMANDS.get(name)
        if command is not None:
            command.run(self, args)
            return
        try:
            move = parse_square(name)
        except ValueError:
            move = None
        if move is None or args:
            self.say(f"'{line}' is not a square or a command; type help for the commands.")
            return
        self.human_moves(move)

    def human_moves(self, move: Move) -> None:
        position = self.session.position
        if is_game_over(position):
            self.say("The game is over: type new, undo, record or quit.")
            return
        legal = legal_moves(position)
        if move not in legal:
            self.say(f"{square_name(move)} is not a legal move; legal: {format_moves(legal)}")
            return
        self.session.play(move, by_engine=False)
        self.say(f"You ({SIDE_LETTERS[position.to_move]}) play {square_name(move)}.")

    def redraw(self) -> None:
        """Draws the board again at the next prompt (after undo, new, ...)."""
        self._shown = None
        self._announced = None

    def leave(self, how: str) -> None:
        """Ends the loop, printing the record."""
        self.running = False
        self.say(f"Game {how} after {render.count_moves(self.session)}: {self.session.board.record() or '(none)'}")
