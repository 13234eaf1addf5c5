"""The two sides of a match: flipcore itself, or any GTP or NBoard engine.

A player is described by a line of text:

- `flipcore`, `flipcore:depth=6`, `flipcore:seconds=0.5`: the engine in a
  worker process of its own, with a fresh table for the match;
- `gtp:COMMAND...` and `nboard:COMMAND...`: an engine started from its
  command line, e.g. `gtp:/usr/games/gtp-rhino -l 2`.

Every player keeps its own game in step with the match: `start_game` sets
the opening, `tell` passes on the opponent's moves, `choose` asks for a
move (checked against the rules before it is returned).
"""

from __future__ import annotations

import math
import shlex
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Protocol

from flipcore.apps.protocol.clocks import clock_for
from flipcore.formats.ggf import format_clock
from flipcore.game.position import Move, Position, empties
from flipcore.game.rules import legal_moves
from flipcore.engine.worker import WorkerEngine
from flipcore.apps.protocol.gtp_client import GtpClient
from flipcore.engine.limits import depth_refusal, is_depth
from flipcore.apps.protocol.moves import IllegalMove, after_move, opening_position
from flipcore.apps.protocol.nboard_client import NboardClient
from flipcore.apps.protocol.port import SearchEngine
from flipcore.apps.protocol.engine_process import EngineTimeout

# A move may take this much longer than its time budget before it is lost.
GRACE_FACTOR = 3.0
GRACE_SECONDS = 5.0
DEFAULT_MOVE_TIMEOUT = 120.0
# The depth an NBoard engine is set to when a clock limits its moves: the
# whole game, so that only the clock stops it.
NBOARD_CLOCK_DEPTH = 60


class Player(Protocol):
    name: str

    def start_game(self, moves: Sequence[Move | None]) -> None: ...
    def tell(self, move: Move | None) -> None: ...
    def choose(self, position: Position) -> Move | None: ...
    def restart(self) -> None: ...
    def close(self) -> None: ...


@dataclass(frozen=True)
class PlayerConfig:
    kind: str  # "flipcore", "gtp" or "nboard"
    command: tuple[str, ...] = ()
    depth: int | None = None
    seconds: float | None = None

    @property
    def label(self) -> str:
        if self.kind == "flipcore":
            if self.seconds is not None:
                return f"flipcore:seconds={self.seconds:g}"
            return "flipcore" if self.depth is None else f"flipcore:depth={self.depth}"
        return f"{self.kind}:{shlex.join(self.command)}"


def parse_player(text: str) -> PlayerConfig:
    """The player a description names; ValueError saying what is wrong."""
    kind, _, rest = text.partition(":")
    if kind in ("gtp", "nboard"):
        command = tuple(shlex.split(rest))
        if not command:
            raise ValueError(f"{text!r}: give the engine's command line after '{kind}:'")
        return PlayerConfig(kind, command)
    if kind != "flipcore":
        raise ValueError(f"{text!r} is not flipcore[:depth=N|:seconds=S], gtp:COMMAND or nboard:COMMAND")
    depth: int | None = None
    seconds: float | None = None
    for option in filter(None, rest.split(",")):
        key, _, value = option.partition("=")
        if key == "depth":
            depth = _depth(value, text)
        elif key == "seconds":
            seconds = _seconds(value, text)
        else:
            raise ValueError(f"{text!r}: unknown option {key!r} (depth=N or seconds=S)")
    if depth is not None and seconds is not None:
        raise ValueError(f"{text!r}: give a depth or a time, not both")
    return PlayerConfig("flipcore", (), depth, seconds)


def _depth(value: str, text: str) -> int:
    if value.isascii() and value.isdigit() and is_depth(int(value)):
        return int(value)
    raise ValueError(f"{text!r}: {depth_refusal(value or 'nothing')}")


def _seconds(value: str, text: str) -> float:
    try:
        seconds = float(value)
    except ValueError:
        seconds = math.nan
    if not 0 < seconds < math.inf:
        raise ValueError(f"{text!r}: the time must be a positive number of seconds, not {value or 'nothing'}")
    return seconds


def move_timeout(seconds: float | None, fallback: float = DEFAULT_MOVE_TIMEOUT) -> float:
    return fallback if seconds is None else seconds * GRACE_FACTOR + GRACE_SECONDS


EngineFactory = Callable[[int], SearchEngine]


def fresh_engine(depth: int) -> SearchEngine:
    """A worker engine with a fresh table of its own, never saved: each
    flipcore player of a match starts from nothing."""
    return WorkerEngine(None, depth, autosave=False)


class FlipcorePlayer:
    def __init__(
        self, config: PlayerConfig, depth: int, seconds: float | None, timeout: float, factory: EngineFactory
    ) -> None:
        if config.depth is not None:
            self.depth, self.seconds = config.depth, None
        elif config.seconds is not None:
            self.depth, self.seconds = depth, config.seconds
        else:
            self.depth, self.seconds = depth, seconds
        self.name = PlayerConfig("flipcore", (), None if self.seconds else self.depth, self.seconds).label
        self.timeout = move_timeout(self.seconds, timeout)
        self._factory = factory
        self.engine = factory(self.depth)

    def start_game(self, moves: Sequence[Move | None]) -> None:
        pass

    def tell(self, move: Move | None) -> None:
        pass

    def choose(self, position: Position) -> Move | None:
        if not legal_moves(position):
            return None
        depth = None if self.seconds is not None else self.depth
        search = self.engine.start(position, depth=depth, seconds=self.seconds)
        try:
            result = search.result(timeout=self.timeout)
        except TimeoutError:
            search.cancel()
            raise EngineTimeout(f"{self.name} did not move within {self.timeout:.1f} s") from None
        move = result.best if result.best is not None else (result.moves[0] if result.moves else None)
        if move is None:
            raise IllegalMove(f"{self.name} found no move", position)
        try:
            after_move(position, move)
        except ValueError as e:
            raise IllegalMove(f"{self.name} chose {move}: {e}", position) from None
        return move

    def restart(self) -> None:
        pass

    def close(self) -> None:
        self.engine.close()


class GtpPlayer:
    def __init__(self, config: PlayerConfig, seconds: float | None, timeout: float) -> None:
        self.config = config
        self.seconds = seconds
        self.timeout = move_timeout(seconds, timeout)
        self.client = self._start()
        self.name = config.label

    def _start(self) -> GtpClient:
        client = GtpClient(self.config.command, self.config.label)
        if self.seconds is not None:
            client.time_settings(0, self.seconds, 1)
        return client

    def start_game(self, moves: Sequence[Move | None]) -> None:
        self.client.new_game(moves)

    def tell(self, move: Move | None) -> None:
        self.client.play(move)

    def choose(self, position: Position) -> Move | None:
        if self.client.position != position:
            raise IllegalMove(f"{self.name}'s game is out of step with the match", position)
        if self.seconds is not None:
            self.client.time_left(position.to_move, self.seconds, 1)
        return self.client.genmove(timeout=self.timeout)

    def restart(self) -> None:
        self.client.process.kill()
        self.client = self._start()

    def close(self) -> None:
        self.client.close()


class NboardPlayer:
    def __init__(self, config: PlayerConfig, depth: int | None, seconds: float | None, timeout: float) -> None:
        self.config = config
        self.depth = depth
        self.seconds = seconds
        self.timeout = move_timeout(seconds, timeout)
        self.client = self._start()
        self.name = config.label

    def _start(self) -> NboardClient:
        client = NboardClient(self.config.command, self.config.label)
        # The protocol has the GUI send a depth before any go; with a clock the
        # clock is the limit, so the depth is the deepest an engine is asked.
        client.set_depth(self.depth if self.depth is not None else NBOARD_CLOCK_DEPTH)
        return client

    def start_game(self, moves: Sequence[Move | None]) -> None:
        empty = empties(opening_position(moves))
        clock = None if self.seconds is None else format_clock(clock_for(self.seconds, empty))
        self.client.new_game(moves, clock)

    def tell(self, move: Move | None) -> None:
        self.client.play(move)

    def choose(self, position: Position) -> Move | None:
        if self.client.position != position:
            raise IllegalMove(f"{self.name}'s game is out of step with the match", position)
        return self.client.go(timeout=self.timeout)

    def restart(self) -> None:
        self.client.process.kill()
        self.client = self._start()

    def close(self) -> None:
        self.client.close()


def make_player(
    config: PlayerConfig,
    depth: int,
    seconds: float | None,
    timeout: float = DEFAULT_MOVE_TIMEOUT,
    factory: EngineFactory = fresh_engine,
) -> Player:
    """The player of `config`; `depth` and `seconds` are the match's defaults."""
    if config.kind == "gtp":
        return GtpPlayer(config, seconds, timeout)
    if config.kind == "nboard":
        return NboardPlayer(config, depth if seconds is None else None, seconds, timeout)
    return FlipcorePlayer(config, depth, seconds, timeout, factory)
