"""The engine as a GTP server (version 2) for Othello.

GTP is strictly one response per command, in command order. `genmove`
runs its search as a job while the loop keeps reading, and every command
that arrives meanwhile waits in a queue: it is handled, in order, once the
genmove has answered, and a queued genmove starts its search only then, so
no answer ever overtakes another. A genmove runs to its depth or its time;
the one way to cut it short is GoGui's interrupt (the comment line
`# interrupt`, offered through the `gogui-interrupt` command), after which
it answers at once with the best move of the deepest completed depth. The
end of input cancels the search and ends the session: the genmove it cut
short and the commands waiting behind it are not answered, since the peer
has gone.

Numbers are ASCII digits only (GTP's integers); time arguments may also
carry a decimal fraction, which GTP controllers never send but which does
no harm.

A side with no legal move passes: `genmove` answers `pass`, and `play
black pass` is accepted only then. A `play` or `genmove` for the side not
to move is accepted when the side to move must pass (the pass is implied).
"""

from __future__ import annotations

import importlib.metadata
import queue
import threading
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import IO

from flipcore.draw.text import draw_board
from flipcore.engine.search import SearchResult
from flipcore.game.position import Move, Position, disc_counts, empties, start_position
from flipcore.game.rules import is_game_over, is_legal, legal_moves, pass_turn, play
from flipcore.apps.protocol.gtp_syntax import (
    COLOR_NAMES,
    GtpCommand,
    GtpSyntaxError,
    format_response,
    format_vertex,
    is_ascii_integer,
    is_ascii_number,
    parse_color,
    parse_command,
    parse_vertex,
)
from flipcore.apps.protocol.clocks import Clock, Limits, clock_budget
from flipcore.engine.limits import depth_refusal, is_depth
from flipcore.apps.protocol.port import SearchEngine
from flipcore.apps.protocol.serving import ABANDON_WAIT, EndOfInput, Event, CommandJob, JobDone, Line, Output, read_lines

NAME = "flipcore"

# GoGui's interrupt: a comment line, so that an engine without the feature ignores it.
INTERRUPT_LINE = "# interrupt"


class GtpFailure(Exception):
    """A command that fails with the protocol's `? message`."""


@dataclass
class GtpGame:
    """The positions so far: `history[-1]` is the current one."""

    history: list[Position] = field(default_factory=lambda: [start_position()])

    @property
    def position(self) -> Position:
        return self.history[-1]

    def push(self, position: Position) -> None:
        self.history.append(position)


@dataclass
class PendingGenmove:
    command: GtpCommand
    side: int
    reg: bool
    job: CommandJob
    found: list[SearchResult] = field(default_factory=list)


def _version() -> str:
    try:
        return importlib.metadata.version("flipcore")
    except importlib.metadata.PackageNotFoundError:
        return "0.1.0"


class GtpServer:
    """One GTP session on `engine`, answering on `output`.

    `limits` are the options' depth and time per move; a clock set by
    time_settings/time_left takes over the time per move (the depth still caps).
    """

    def __init__(self, engine: SearchEngine, output: Output, limits: Limits) -> None:
        self.engine = engine
        self.output = output
        self.limits = limits
        self.game = GtpGame()
        self.clocks = {1: Clock(), 2: Clock()}
        self.events: queue.Queue[Event] = queue.Queue()
        self.pending: PendingGenmove | None = None
        self.input_ended = False
        self.waiting: list[str] = []
        self.finished = False
        self.handlers: dict[str, Callable[[GtpCommand], str]] = {
            "protocol_version": lambda c: "2",
            "name": lambda c: NAME,
            "version": lambda c: _version(),
            "known_command": self.known_command,
            "list_commands": lambda c: "\n".join(self.command_names()),
            "quit": self.quit,
            "boardsize": self.boardsize,
            "clear_board": self.clear_board,
            "komi": self.komi,
            "play": self.play,
            "undo": self.undo,
            "showboard": self.showboard,
            "final_score": self.final_score,
            "time_settings": self.time_settings,
            "time_left": self.time_left,
            "flipcore-set_depth": self.set_depth,
            "gogui-interrupt": lambda c: "",
        }

    # ------------------------------------------------------------ the loop

    def run(self) -> None:
        """Handles events until `quit` or the end of input."""
        while not self.finished:
            event = self.events.get()
            match event:
                case Line(text):
                    self.on_line(text)
                case EndOfInput():
                    # Commands that came after a running genmove are answered in
                    # order: the controller that sent them reads on. A genmove
                    # that nothing followed has nobody left to answer.
                    self.input_ended = True
                    if self.pending is None or not self.waiting:
                        self.abandon_genmove()
                        self.finished = True
                case JobDone(job):
                    if self.pending is not None and self.pending.job is job:
                        self.finish_genmove()

    def on_line(self, text: str) -> None:
        if self.pending is not None:
            if text.strip() == INTERRUPT_LINE:
                # Stopped on a thread of its own (stop repeats a cancel the worker
                # may miss as a search begins); its JobDone brings the answer.
                threading.Thread(target=self.pending.job.stop, name="gtp-interrupt", daemon=True).start()
            else:
                self.waiting.append(text)
            return
        command = parse_command(text)
        if command is not None:
            self.handle(command)

    def handle(self, command: GtpCommand) -> None:
        if command.name in ("genmove", "reg_genmove"):
            self.start_genmove(command)
            return
        handler = self.handlers.get(command.name)
        if handler is None:
            self.output.write(format_response(False, command.id, "unknown command"))
            return
        try:
            text = handler(command)
        except GtpSyntaxError:
            self.output.write(format_response(False, command.id, "syntax error"))
        except GtpFailure as e:
            self.output.write(format_response(False, command.id, str(e)))
        else:
            self.output.write(format_response(True, command.id, text))

    # ------------------------------------------------------------ genmove

    def start_genmove(self, command: GtpCommand) -> None:
        try:
            side = parse_color(_one_arg(command))
        except GtpSyntaxError:
            self.output.write(format_response(False, command.id, "syntax error"))
            return
        position = self._turn_of(side)
        if position is None:
            self.output.write(format_response(False, command.id, f"it is not {COLOR_NAMES[side]}'s turn"))
            return
        reg = command.name == "reg_genmove"
        if not legal_moves(position):
            if not reg and not is_game_over(position):
                self.game.push(pass_turn(position))
            self.output.write(format_response(True, command.id, format_vertex(None)))
            return
        limits = self.limits_for(side, position)
        found: list[SearchResult] = []

        def work(job: CommandJob) -> None:
            found.append(job.search(position, depth=limits.depth, seconds=limits.seconds))

        self.pending = PendingGenmove(command, side, reg, CommandJob(self.engine, self.events, work), found)

    def abandon_genmove(self) -> None:
        """Stops the pending genmove without answering it: no move is worked
        out, and the job gets a bounded time to end before the session goes on
        to close the engine (which stops whatever search still runs)."""
        pending, self.pending = self.pending, None
        self.waiting.clear()
        if pending is not None:
            pending.job.stop(ABANDON_WAIT)

    def finish_genmove(self) -> None:
        """Answers the pending genmove with its search's move (the job has
        ended or been cancelled), then handles the commands that waited."""
        pending = self.pending
        assert pending is not None
        pending.job.join()
        self.pending = None
        position = self._turn_of(pending.side)
        assert position is not None
        move = self._chosen_move(position, pending)
        if not pending.reg:
            if position is not self.game.position:
                self.game.push(position)  # the implied pass
            self.game.push(play(position, move))
        self.output.write(format_response(True, pending.command.id, format_vertex(move)))
        # The queued commands in order, until one of them starts a search
        # again (the rest then wait for its answer) or ends the session.
        while self.waiting and self.pending is None and not self.finished:
            self.on_line(self.waiting.pop(0))
        if self.input_ended and not self.waiting:
            if self.pending is not None:  # a genmove that nothing followed
                self.abandon_genmove()
            self.finished = True

    def _chosen_move(self, position: Position, pending: PendingGenmove) -> Move:
        best = _best(pending.found[0]) if pending.found else None
        if best is not None and is_legal(position, best):
            return best
        # Cancelled before any depth completed, or a failed search: a depth-1
        # search is immediate and still gives a sound move.
        try:
            quick = _best(self.engine.start(position, depth=1).result(timeout=30))
            if quick is not None and is_legal(position, quick):
                return quick
        except Exception:
            pass
        return legal_moves(position)[0]

    def limits_for(self, side: int, position: Position) -> Limits:
        budget = clock_budget(self.clocks[side], empties(position))
        if budget is not None:
            return Limits(depth=self.limits.depth, seconds=budget)
        return self.limits

    # ------------------------------------------------------------ commands

    def command_names(self) -> list[str]:
        return sorted([*self.handlers, "genmove", "reg_genmove"])

    def known_command(self, command: GtpCommand) -> str:
        return "true" if _one_arg(command) in self.command_names() else "false"

    def quit(self, command: GtpCommand) -> str:
        self.finished = True
        return ""

    def boardsize(self, command: GtpCommand) -> str:
        size = _count(_one_arg(command))
        if size != 8:
            raise GtpFailure("unacceptable size")
        return ""

    def clear_board(self, command: GtpCommand) -> str:
        self.game = GtpGame()
        return ""

    def komi(self, command: GtpCommand) -> str:
        try:
            float(_one_arg(command))
        except ValueError:
            raise GtpSyntaxError(command.args) from None
        return ""

    def play(self, command: GtpCommand) -> str:
        if len(command.args) != 2:
            raise GtpSyntaxError(command.args)
        side = parse_color(command.args[0])
        move = parse_vertex(command.args[1])
        position = self._turn_of(side)
        if position is None or is_game_over(position):
            raise GtpFailure("illegal move")
        if move is None:
            if legal_moves(position):
                raise GtpFailure("illegal move")
            self.game.push(pass_turn(position))
            return ""
        if not is_legal(position, move):
            raise GtpFailure("illegal move")
        if position is not self.game.position:
            self.game.push(position)
        self.game.push(play(position, move))
        return ""

    def undo(self, command: GtpCommand) -> str:
        if len(self.game.history) < 2:
            raise GtpFailure("cannot undo")
        self.game.history.pop()
        return ""

    def showboard(self, command: GtpCommand) -> str:
        return "\n" + draw_board(self.game.position)

    def final_score(self, command: GtpCommand) -> str:
        black, white = disc_counts(self.game.position)
        if black == white:
            return "0"
        return f"B+{black - white}" if black > white else f"W+{white - black}"

    def time_settings(self, command: GtpCommand) -> str:
        if len(command.args) != 3:
            raise GtpSyntaxError(command.args)
        main, period, stones = _number(command.args[0]), _number(command.args[1]), _count(command.args[2])
        for side in self.clocks:
            self.clocks[side] = Clock(main, period, stones)
        return ""

    def time_left(self, command: GtpCommand) -> str:
        if len(command.args) != 3:
            raise GtpSyntaxError(command.args)
        clock = self.clocks[parse_color(command.args[0])]
        clock.left = _number(command.args[1])
        clock.left_stones = _count(command.args[2])
        return ""

    def set_depth(self, command: GtpCommand) -> str:
        depth = _count(_one_arg(command))
        if not is_depth(depth):
            raise GtpFailure(depth_refusal(depth))
        self.limits = Limits(depth=depth, seconds=self.limits.seconds)
        return ""

    def _turn_of(self, side: int) -> Position | None:
        """The position in which `side` moves now: the current one, or after
        the pass the side to move must make; None when it is not `side`'s turn."""
        position = self.game.position
        if position.to_move == side:
            return position
        if not legal_moves(position) and not is_game_over(position):
            return pass_turn(position)
        return None


def _best(result: SearchResult) -> Move | None:
    return result.best if result.best is not None else (result.moves[0] if result.moves else None)


def _one_arg(command: GtpCommand) -> str:
    if len(command.args) != 1:
        raise GtpSyntaxError(command.args)
    return command.args[0]


def _number(text: str) -> float:
    """A time in seconds: GTP's integer, or a decimal fraction (ASCII only)."""
    if not is_ascii_number(text):
        raise GtpSyntaxError(text)
    return float(text)


def _count(text: str) -> int:
    if not is_ascii_integer(text):
        raise GtpSyntaxError(text)
    return int(text)


def serve(engine: SearchEngine, stdin: IO[str], stdout: IO[str], limits: Limits) -> None:
    """Runs a GTP session on the given streams until `quit` or the end of input."""
    server = GtpServer(engine, Output(stdout), limits)
    read_lines(stdin, server.events)
    server.run()
