"""The engine as an NBoard server (protocol version 2).

The GUI sets the game with `set game <GGF>` and extends it with `move`;
`go` asks for the move to play (answered `=== F5/eval/time`, the board is
not changed), `hint N` for evaluations (`search PV EVAL 0 DEPTH` lines as
each depth completes), `analyze` for an evaluation of every position of the
game (`analysis N EVAL`). Searches run as jobs, so input is read while they
think: `ping N` stops the running search and answers `pong N` after every
line about the old position; `set game` and `move` stop it too, and a
stopped search writes nothing more.

Evaluations are the engine's values seen from the side to move. Time comes
from the game: with a TI clock, `go` spends a share of what the side to
move has left (its clock less the times of its moves); `set depth` caps the
depth. Lines the protocol does not know are ignored, as it asks; a known
command with a bad argument is answered with a `status` line saying why.
"""

from __future__ import annotations

import queue
import re
from collections.abc import Callable
from typing import IO

from flipcore.formats.ggf import GgfError, GgfGame, GgfMove, parse_game
from flipcore.game.notation import parse_square, square_name
from flipcore.game.position import Move, Position
from flipcore.game.rules import is_game_over, legal_moves, play
from flipcore.game.value_scale import Evaluation, without_terminal_bonus
from flipcore.apps.protocol.clocks import Limits, share_of_clock
from flipcore.engine.limits import DEFAULT_DEPTH, depth_refusal, is_depth
from flipcore.apps.protocol.port import Progress, SearchEngine
from flipcore.apps.protocol.serving import ABANDON_WAIT, EndOfInput, Event, Job, JobDone, Line, Output, read_lines

NAME = "flipcore"


def format_pv(moves: tuple[Move | None, ...] | list[Move | None]) -> str:
    """A PV without spaces: `F5-D6-PA-C3`."""
    return "-".join("PA" if m is None else square_name(m).upper() for m in moves)


def mover_view(evaluation: Evaluation, position: Position) -> float:
    """An evaluation (side 1's view) seen from the side to move, in discs as
    GUIs show evaluations: a proven margin as it is, a heuristic value with
    the module's line-end bonus taken off."""
    if evaluation.exact is not None:
        value = float(evaluation.exact)
    else:
        assert evaluation.heuristic is not None
        value = without_terminal_bonus(evaluation.heuristic)
    return (value if position.to_move == 1 else -value) + 0.0  # no "-0.00"


def parse_clock(text: str | None) -> float | None:
    """Seconds of a GGF TI value such as `15:00`, `1:00:00` or `05:00/00:00/02:00`."""
    if not text:
        return None
    main = text.split("/")[0].strip()
    if not re.fullmatch(r"\d+(:\d+){0,2}(\.\d+)?", main):
        return None
    seconds = 0.0
    for part in main.split(":"):
        seconds = seconds * 60 + float(part)
    return seconds


class NboardServer:
    def __init__(self, engine: SearchEngine, output: Output, limits: Limits) -> None:
        self.engine = engine
        self.output = output
        self.depth = limits.depth if limits.depth is not None else DEFAULT_DEPTH
        self.seconds = limits.seconds
        self.contempt = 0
        self.game = GgfGame.from_moves([])
        self.events: queue.Queue[Event] = queue.Queue()
        self.job: Job | None = None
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
                self.output.line(f"status set game refused: {e}")
        elif what in ("depth", "contempt"):
            try:
                number = int(value)
            except ValueError:
                self.output.line(f"status set {what} needs a whole number, not {value!r}")
                return
            if what == "contempt":
                self.contempt = number
            elif is_depth(number):
                self.depth = number
            else:
                self.output.line(f"status {depth_refusal(number)}")

    def move(self, rest: str) -> None:
        self.stop_job()
        fields = rest.split("/")
        where = fields[0].strip()
        try:
            square = None if where.upper() == "PA" else parse_square(where)
            extra = [float(f) if f.strip() else None for f in fields[1:3]]
        except ValueError:
            self.output.line(f"status move refused: {rest!r} is not a move")
            return
        extra += [None] * (2 - len(extra))
        position = self.game.position
        ggf_move = GgfMove(position.to_move, square, extra[0], extra[1])
        try:
            self.game = GgfGame.from_moves(
                [m.square for m in self.game.moves] + [square],
                self.game.start,
                [t for t in self.game.tags if t[0] != "RE"],
                [m.evaluation for m in self.game.moves] + [ggf_move.evaluation],
                [m.seconds for m in self.game.moves] + [ggf_move.seconds],
            )
        except GgfError as e:
            self.output.line(f"status move refused: {e}")

    def hint(self, rest: str) -> None:
        try:
            count = max(1, int(rest.split()[0])) if rest.split() else 1
        except ValueError:
            self.output.line(f"status hint needs a number of moves, not {rest!r}")
            return
        self.start(lambda job: self.hints(job, count))

    def ping(self, rest: str) -> None:
        self.stop_job()
        self.output.line(f"pong {rest}".rstrip())

    def learn(self, rest: str) -> None:
        self.stop_job()
        self.engine.save()
        self.output.line("learned")

    def quit(self, rest: str) -> None:
        self.stop_job()
        self.finished = True

    # ------------------------------------------------------------ jobs

    def start(self, work: Callable[[Job], None]) -> None:
        self.stop_job()
        self.job = Job(self.engine, self.events, work)

    def stop_job(self, wait: float | None = None) -> None:
        """Cancels the running job and waits for it, so that nothing it writes
        can follow what comes next. At the end of input nothing comes next:
        the wait is then bounded, as closing the engine stops any search."""
        if self.job is not None:
            self.job.stop(wait)
            self.job = None

    def go(self, job: Job) -> None:
        position = self._position_to_play()
        if position is None:
            self.output.line("status the game is over")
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
        value = mover_view(result.evaluation, position)
        self.output.line(f"=== {square_name(move).upper()}/{value:.2f}/{result.seconds:.2f}")

    def hints(self, job: Job, count: int) -> None:
        position = self._position_to_play()
        if position is None or not legal_moves(position):
            return
        self.output.line(f"status {NAME} is thinking")
        result = job.search(position, self.depth, self.seconds, self._reporter(job, position))
        best = result.best
        others = [m for m in legal_moves(position) if m != best][: count - 1]
        for move in others:
            child = play(position, move)
            if is_game_over(child):
                continue
            answer = job.search(child, max(1, result.depth - 1))
            if job.cancelled:
                return
            value = mover_view(answer.evaluation, position)
            self.output.line(f"search {square_name(move).upper()} {value:.2f} 0 {result.depth}")

    def analyze(self, job: Job) -> None:
        """Every position of the game, the last one first."""
        for number in range(len(self.game.positions) - 1, -1, -1):
            position = self.game.positions[number]
            if is_game_over(position):
                continue
            result = job.search(position, self.depth, self.seconds)
            if job.cancelled:
                return
            self.output.line(f"analysis {number} {mover_view(result.evaluation, position):.2f}")

    def _reporter(self, job: Job, position: Position) -> Callable[[Progress], None]:
        def report(progress: Progress) -> None:
            if job.cancelled:
                return
            pv = progress.pv if progress.pv else ((progress.best,) if progress.best else ())
            if not pv:
                return
            value = mover_view(Evaluation(progress.value), position)
            self.output.line(f"search {format_pv(pv)} {value:.2f} 0 {progress.depth}")

        return report

    def _position_to_play(self) -> Position | None:
        position = self.game.position
        if is_game_over(position):
            return None
        return position

    def _limits(self, position: Position) -> Limits:
        clock = parse_clock(self.game.tag("TI"))
        if clock is None:
            return Limits(self.depth, self.seconds)
        used = sum(m.seconds or 0.0 for m in self.game.moves if m.side == position.to_move)
        budget = share_of_clock(max(0.0, clock - used), position.cells.count(0))
        if self.seconds is not None:
            budget = min(budget, self.seconds)
        return Limits(self.depth, budget)


def serve(engine: SearchEngine, stdin: IO[str], stdout: IO[str], limits: Limits) -> None:
    """Runs an NBoard session on the given streams until `quit` or the end of input."""
    server = NboardServer(engine, Output(stdout), limits)
    read_lines(stdin, server.events)
    server.run()
