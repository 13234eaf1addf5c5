"""Driving any GTP engine for Othello: start it, set up games, ask for moves.

The client keeps its own copy of the game and checks every move the engine
returns against the package's rules before accepting it, so a faulty engine
is caught at the move it gets wrong. Every command has a time limit; an
engine that overruns it, or dies, raises EngineError and is killed on close.

Passes are sent as `play COLOR pass`. Some engines refuse a pass in `play`
and instead skip the turn of a side without a legal move by themselves
(gtp-rhino answers `? syntax error` to every spelling of it, and its own
board moves on to the other side): when a forced pass is refused, the client
takes the engine to be one of those and leaves passes implied from then on.
"""

from __future__ import annotations

import time
from collections.abc import Sequence

from flipcore.game.position import Move, start_position
from flipcore.apps.protocol.gtp_syntax import (
    COLOR_NAMES,
    GtpSyntaxError,
    format_vertex,
    parse_response_head,
    parse_vertex,
    whole_seconds,
)
from flipcore.apps.protocol.moves import IllegalMove, after_move
from flipcore.apps.protocol.engine_process import EngineError, EngineProcess

COMMAND_TIMEOUT = 30.0


class GtpError(EngineError):
    """The engine answered `? message`."""


class GtpClient:
    """A GTP engine given by its command line."""

    def __init__(
        self,
        argv: Sequence[str] | str,
        name: str | None = None,
        pass_word: str = "pass",
        timeout: float = COMMAND_TIMEOUT,
    ) -> None:
        self.process = EngineProcess(argv, name)
        self.pass_word = pass_word
        self.implied_passes = False
        self.timeout = timeout
        self.position = start_position()
        self.engine_name = ""
        try:
            self.protocol_version = self.command("protocol_version")
            self.engine_name = self.command("name")
            self.command("boardsize 8")
            self.command("clear_board")
        except EngineError:
            self.process.kill()
            raise

    @property
    def name(self) -> str:
        return self.process.name

    def command(self, line: str, timeout: float | None = None) -> str:
        """Sends one command and returns its response text; GtpError for `?`."""
        self.process.send(line)
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        head: tuple[bool, int | None, str] | None = None
        while head is None:
            text = self.process.read_line(max(0.0, deadline - time.monotonic())).strip()
            if text:
                head = parse_response_head(text)
                if head is None:
                    raise EngineError(f"{self.name} answered {line!r} with {text!r}, not a GTP response")
        ok, _, first = head
        lines = [first] if first else []
        while True:
            text = self.process.read_line(max(0.0, deadline - time.monotonic()))
            if not text.strip():
                break
            lines.append(text)
        answer = "\n".join(lines)
        if not ok:
            raise GtpError(f"{self.name} refused {line!r}: {answer}")
        return answer

    def new_game(self, moves: Sequence[Move | None] = ()) -> None:
        """A new game from the start, with `moves` (None for a pass) played."""
        self.command("clear_board")
        self.position = start_position()
        for move in moves:
            self.play(move)

    def play(self, move: Move | None) -> None:
        """Tells the engine the side to move played `move` (None: a pass)."""
        side = self.position.to_move
        self.position = after_move(self.position, move)
        if move is not None:
            self.command(f"play {COLOR_NAMES[side]} {format_vertex(move)}")
        elif not self.implied_passes:
            try:
                self.command(f"play {COLOR_NAMES[side]} {self.pass_word}")
            except GtpError:
                self.implied_passes = True

    def genmove(self, timeout: float | None = None) -> Move | None:
        """The engine's move for the side to move (None: a pass), checked and played."""
        position = self.position
        answer = self.command(f"genmove {COLOR_NAMES[position.to_move]}", timeout=timeout)
        words = answer.split()
        try:
            if len(words) != 1:
                raise GtpSyntaxError(answer)
            move = parse_vertex(words[0])
        except GtpSyntaxError:
            raise IllegalMove(f"{self.name} answered genmove with {answer!r}", position) from None
        try:
            self.position = after_move(position, move)
        except ValueError as e:
            raise IllegalMove(f"{self.name} played {answer!r}: {e}", position) from None
        return move

    def time_settings(self, main: float, period: float, stones: int) -> None:
        """GTP's clock; its times are integers: rounded up, never to 0."""
        self.command(f"time_settings {whole_seconds(main)} {whole_seconds(period)} {stones}")

    def time_left(self, side: int, seconds: float, stones: int) -> None:
        self.command(f"time_left {COLOR_NAMES[side]} {whole_seconds(seconds)} {stones}")

    def final_score(self) -> str:
        return self.command("final_score")

    def close(self) -> None:
        """Asks the engine to quit, and kills it when it does not."""
        if self.process.alive():
            try:
                self.command("quit", timeout=2.0)
            except EngineError:
                pass
        self.process.close()

