"""The engine as an NBoard server (protocol version 2).

The GUI sets the game with `set game <GGF>` and extends it with `move`;
`go` asks for the move to play (answered `=== F5/eval/time`, the board is
not changed), `hint N` for the N best moves (`search MOVE EVAL 0 DEPTH`
lines, best first, again at each depth as it completes), `analyze` for an
evaluation of every position of the game (`analysis N EVAL`), `learn` to
keep what was learned (answered `learned`). Searches run as jobs, so input
is read while they think: `ping N` stops the running search and answers
`pong N` after every line about the old position; `set game` and `move`
stop it too, and a stopped search writes nothing more.

Evaluations are margins in discs seen from the side to move, as GUIs show
them: the exact margin where the position is solved, else the heuristic
value on the package's disc scale (`value_scale.in_discs`). A `search` line
is labelled with the depth its value comes from (a deeper stored result
says so). Time comes from the game's clocks: TB/TW for each side, else TI;
`go` spends a share of what the side to move has left (its clock plus its
increments, less the times of its moves), and `set depth` caps the depth.
A game refused by `set game` clears the one before: until a game is set
again, `go`, `hint` and `analyze` answer only a status line. The protocol's
`nodestats` is not sent: the module reports no node counts.

Lines the protocol does not know are ignored, as it asks; a known command
with a bad argument is answered with a `status` line saying why.
"""

from __future__ import annotations

import queue
import time
from collections.abc import Callable
from typing import IO

from flipcore.engine.ai_data_session import ReadOnlyAiData
from flipcore.engine.limits import DEFAULT_DEPTH, depth_refusal, is_depth
from flipcore.formats.ggf import GgfError, GgfGame, GgfMove, parse_game
from flipcore.game.notation import parse_square, square_name
from flipcore.game.position import Move, Position, empties
from flipcore.game.rules import is_game_over, legal_moves
from flipcore.game.value_scale import Evaluation, in_discs
from flipcore.apps.protocol.clocks import Limits, share_of_clock, PERIOD_SHARE
from flipcore.apps.protocol.port import SearchEngine
from flipcore.engine.search import Progress
from flipcore.apps.protocol.serving import ABANDON_WAIT, EndOfInput, Event, CommandJob, JobDone, Line, Output, read_lines

NAME = "flipcore"
NO_GAME = "no game is set (the last set game was refused)"


def format_pv(moves: tuple[Move | None, ...] | list[Move | None]) -> str:
    """A PV without spaces: `F5-D6-PA-C3`."""
    return "-".join("PA" if m is None else square_name(m).upper() for m in moves)


def mover_view(evaluation: Evaluation, position: Position) -> float:
    """An evaluation (X's view) in discs seen from the side to move."""
    value = in_discs(evaluation, 64 - empties(position))
    return (value if position.to_move == 1 else -value) + 0.0  # no "-0.00"


def format_eval(evaluation: Evaluation, position: Position) -> str:
    return f"{mover_view(evaluation, position):.2f}"


class NboardServer:
    def __init__(self, engine: SearchEngine, output: Output, limits: Limits) -> None:
        self.engine = engine
        self.output = output
        self.depth = limits.depth if limits.depth is not None else DEFAULT_DEPTH
        self.seconds = limits.seconds
        self.contempt = 0
        self.game: GgfGame | None = GgfGame.from_moves([])
        self.events: queue.Queue[Event] = queue.Queue()
        self.job: CommandJob | None = None
        self.finished = False

    def run(self) -> None:
        while not self.finished:
            match self.events.get():
                case Line(text):
                    self.on_line(text)
                case EndOfInput():
                    self.stop_job(wait=ABANDON_WAIT)
                    self.finished = True
                case JobDone(job):
                    if job is self.job:
                        self.job = None
                        if job.error is not None:
                            self.output.line(f"status search failed: {job.error}")

    def on_line(self, text: str) -> None:
        words = text.split()
        if not words:
            return
        command, rest = words[0], text.strip()[len(words[0]) :].strip()
        handler = self._handlers().get(command)
        if handler is not None:
            handler(rest)

    def _handlers(self) -> dict[str, Callable[[str], None]]:
        return {
            "nboard": lambda rest: self.output.line(f"set myname {NAME}"),
            "set": self.set,
            "move": self.move,
            "go": lambda rest: self.start(self.go),
            "hint": self.hint,
            "analyze": lambda rest: self.start(self.analyze),
            "ping": self.ping,
            "learn": self.learn,
            "quit": self.quit,
        }

    # ------------------------------------------------------------ commands

    def set(self, rest: str) -> None:
        what, _, value = rest.partition(" ")
        value = value.strip()
        if what == "game":
            self.stop_job()
            try:
                self.game = parse_game(value)
            except GgfError as e:
                # The GUI shows a position this engine cannot follow: answering
                # for the old one would mislead it.
                self.game = None
                self.output.line(f"status set game refused: {e}")
        elif what in ("depth", "contempt"):
            if not (value.isascii() and value.lstrip("-").isdigit()):
                self.output.line(f"status set {what} needs a whole number, not {value!r}")
                return
            number = int(value)
            if what == "contempt":
                self.contempt = number
            elif is_depth(number):
                self.depth = number
            else:
                self.output.line(f"status {depth_refusal(number)}")

    def move(self, rest: str) -> None:
        self.stop_job()
        if self.game is None:
            self.output.line(f"status move refused: {NO_GAME}")
            return
        try:
            ggf_move = _parse_move(rest, self.game.position.to_move)
        except ValueError:
            self.output.line(f"status move refused: {rest!r} is not a move")
            return
        game = self.game
        try:
            self.game = GgfGame.from_moves(
                [m.square for m in game.moves] + [ggf_move.square],
                game.start,
                [t for t in game.tags if t[0] != "RE"],
                [m.evaluation for m in game.moves] + [ggf_move.evaluation],
                [m.seconds for m in game.moves] + [ggf_move.seconds],
            )
        except GgfError as e:
            self.output.line(f"status move refused: {e}")

    def hint(self, rest: str) -> None:
        words = rest.split()
        if words and not (words[0].isascii() and words[0].isdigit()):
            self.output.line(f"status hint needs a number of moves, not {rest!r}")
            return
        count = max(1, int(words[0])) if words else 1
        self.start(lambda job: self.hints(job, count))

    def ping(self, rest: str) -> None:
        self.stop_job()
        self.output.line(f"pong {rest}".rstrip())

    def learn(self, rest: str) -> None:
        self.stop_job()
        try:
            self.engine.save()
        except ReadOnlyAiData:
            self.output.line("status nothing saved: the AI data file is read-only (--no-save)")
        except OSError as e:
            self.output.line(f"status the AI data file could not be saved: {e}")
        self.output.line("learned")

    def quit(self, rest: str) -> None:
        self.stop_job()
        self.finished = True

    # ------------------------------------------------------------ jobs

    def start(self, work: Callable[[CommandJob], None]) -> None:
        self.stop_job()
        self.job = CommandJob(self.engine, self.events, work)

    def stop_job(self, wait: float | None = None) -> None:
        """Cancels the running job and waits for it, so that nothing it writes
        can follow what comes next. At the end of input nothing comes next:
        the wait is then bounded, as closing the engine stops any search."""
        if self.job is not None:
            self.job.stop(wait)
            self.job = None

    def go(self, job: CommandJob) -> None:
        if self.game is None:
            self.output.line(f"status {NO_GAME}")
            return
        position = self.game.position
        if is_game_over(position):
            # The one answer the grammar has for "no move to make".
            self.output.line("status the game is over")
            self.output.line("=== PA")
            return
        if not legal_moves(position):
            self.output.line("=== PA")
            return
        self.output.line(f"status {NAME} is thinking")
        limits = self._limits(position)
        result = job.search(position, limits.depth, limits.seconds, self._reporter(job, position))
        if job.cancelled:
            return
        move = result.best or (result.moves[0] if result.moves else legal_moves(position)[0])
        value = format_eval(result.evaluation, position)
        self.output.line(f"=== {square_name(move).upper()}/{value}/{result.seconds:.2f}")

    def hints(self, job: CommandJob, count: int) -> None:
        """The `count` best moves by value, best first, at each depth up to
        the set depth (within --seconds, if given): each move's value comes
        from its own full-window search, so the order is the true one."""
        if self.game is None:
            self.output.line(f"status {NAME}: {NO_GAME}")
            return
        position = self.game.position
        if is_game_over(position):
            self.output.line("status the game is over")
            return
        self.output.line(f"status {NAME} is thinking")
        if not legal_moves(position):
            result = job.search(position, self.depth, self.seconds)
            if not job.cancelled:
                self.output.line(f"search PA {format_eval(result.evaluation, position)} 0 {result.depth}")
            return
        began = time.monotonic()
        for depth in range(1, self.depth + 1):
            left = None if self.seconds is None else self.seconds - (time.monotonic() - began)
            if left is not None and left <= 0:
                return
            values = job.values(position, depth, left)
            if values is None or job.cancelled:
                return
            for entry in values[:count]:
                value = format_eval(entry.evaluation, position)
                self.output.line(f"search {square_name(entry.move).upper()} {value} 0 {depth}")

    def analyze(self, job: CommandJob) -> None:
        """Every position of the game, the last one first."""
        if self.game is None:
            self.output.line(f"status {NO_GAME}")
            return
        for number in range(len(self.game.positions) - 1, -1, -1):
            position = self.game.positions[number]
            if is_game_over(position):
                continue
            result = job.search(position, self.depth, self.seconds)
            if job.cancelled:
                return
            self.output.line(f"analysis {number} {format_eval(result.evaluation, position)}")

    def _reporter(self, job: CommandJob, position: Position) -> Callable[[Progress], None]:
        def report(progress: Progress) -> None:
            if job.cancelled:
                return
            pv = progress.pv if progress.pv else ((progress.best,) if progress.best else ())
            if not pv:
                return
            value = format_eval(progress.evaluation, position)
            depth = progress.stored_depth if progress.stored_depth is not None else progress.depth
            self.output.line(f"search {format_pv(pv)} {value} 0 {depth}")

        return report

    def _limits(self, position: Position) -> Limits:
        assert self.game is not None
        return clock_limits(self.game, Limits(self.depth, self.seconds))


def clock_limits(game: GgfGame, limits: Limits) -> Limits:
    """The depth and time for the next move of `game`: a share of what the
    side to move has left on its clock (TB/TW, else TI: its initial time
    plus an increment per move, less the times of its moves; the extension
    once that is spent), capped by `limits.seconds`; `limits` alone when the
    game has no clock."""
    position = game.position
    side = position.to_move
    clock = game.clock_of(side)
    if clock is None:
        return limits
    own = [m for m in game.moves if m.side == side and not m.is_pass]
    left = clock.initial + clock.increment * len(own) - sum(m.seconds or 0.0 for m in own)
    empty = empties(position)
    if left <= 0 and clock.extension > 0:
        budget = share_of_clock(clock.extension, empty)
    else:
        budget = share_of_clock(max(0.0, left), empty) + PERIOD_SHARE * clock.increment
    if limits.seconds is not None:
        budget = min(budget, limits.seconds)
    return Limits(limits.depth, budget)


def _parse_move(text: str, side: int) -> GgfMove:
    """`F5`, `f5/1.50/0.23`, `PA`: the square and its optional evaluation and time."""
    fields = text.split("/")
    where = fields[0].strip()
    if not where or len(fields) > 3:
        raise ValueError(text)
    square = None if where.upper() in ("PA", "PASS") else parse_square(where)
    extra = [float(f) if f.strip() else None for f in fields[1:3]]
    extra += [None] * (2 - len(extra))
    return GgfMove(side, square, extra[0], extra[1])


def serve(engine: SearchEngine, stdin: IO[str], stdout: IO[str], limits: Limits) -> None:
    """Runs an NBoard session on the given streams until `quit` or the end of input."""
    server = NboardServer(engine, Output(stdout), limits)
    read_lines(stdin, server.events)
    server.run()
