"""Driving any NBoard engine (protocol version 2): games in GGF, moves, `go`
with a time limit, and the analysis lines it sends while thinking.

NBoard engines answer only some commands, so the client synchronises with
`ping N` / `pong N`: whatever the engine writes before the pong belongs to
what came before it. Every move the engine returns is checked against the
package's rules.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from flipcore.formats.ggf import GgfGame
from flipcore.game.notation import parse_square, square_name
from flipcore.game.position import Move, Position, start_position
from flipcore.apps.protocol.moves import IllegalMove, after_move
from flipcore.apps.protocol.engine_process import EngineError, EngineProcess

COMMAND_TIMEOUT = 30.0


@dataclass(frozen=True)
class Analysis:
    """A `search` or `book` line: the PV (None for a pass), the evaluation
    from the side to move's view, and the depth as the engine wrote it."""

    kind: str
    pv: tuple[Move | None, ...]
    evaluation: float
    depth: str


def parse_pv(text: str) -> tuple[Move | None, ...]:
    """`F5-D6`, `F5d6C3` or `PA`: two characters a move, dashes ignored."""
    compact = text.replace("-", "")
    if len(compact) % 2:
        raise ValueError(f"{text!r} is not a PV")
    moves: list[Move | None] = []
    for i in range(0, len(compact), 2):
        chunk = compact[i : i + 2]
        moves.append(None if chunk.upper() == "PA" else parse_square(chunk))
    return tuple(moves)


def parse_analysis(line: str) -> Analysis | None:
    """The analysis in a `search ...` or `book ...` line, None for any other line."""
    words = line.split()
    if len(words) < 5 or words[0] not in ("search", "book"):
        return None
    try:
        pv = parse_pv(words[1])
        evaluation = float(words[2].split(",")[0])
    except ValueError:
        return None
    return Analysis(words[0], pv, evaluation, words[4])


def parse_answer(line: str) -> tuple[Move | None, float | None, float | None]:
    """The move, evaluation and time of an answer to `go`, in either form the
    protocol's document shows: `=== F5/-1.00/0.5` (its grammar) or
    `=== d6 -1.00 0.0` (its example session); the evaluation and time are
    optional. ValueError for anything else."""
    body = line[3:].strip() if line.startswith("===") else ""
    fields = body.split("/") if "/" in body else body.split()
    if not fields or len(fields) > 3:
        raise ValueError(f"{line!r} is not an answer to go")
    where = fields[0].strip()
    move = None if where.upper() in ("PA", "PASS") else parse_square(where)
    numbers = [float(f) if f.strip() else None for f in fields[1:3]]
    numbers += [None] * (2 - len(numbers))
    return move, numbers[0], numbers[1]


class NboardClient:
    """An NBoard engine given by its command line."""

    def __init__(self, argv: Sequence[str] | str, name: str | None = None, timeout: float = COMMAND_TIMEOUT) -> None:
        self.process = EngineProcess(argv, name)
        self.timeout = timeout
        self.game = GgfGame.from_moves([])
        self.engine_name = ""
        self.analysis: list[Analysis] = []
        self._pings = 0
        try:
            self.process.send("nboard 2")
            self.sync()
        except EngineError:
            self.process.kill()
            raise

    @property
    def name(self) -> str:
        return self.process.name

    @property
    def position(self) -> Position:
        return self.game.position

    def sync(self, timeout: float | None = None) -> list[str]:
        """Sends a ping and returns the lines before its pong."""
        self._pings += 1
        self.process.send(f"ping {self._pings}")
        return self._read_until(lambda line: line.split() == ["pong", str(self._pings)], timeout)

    def set_depth(self, depth: int) -> None:
        self.process.send(f"set depth {depth}")

    def set_game(self, game: GgfGame) -> None:
        self.game = game
        self.process.send(f"set game {game.text()}")

    def new_game(self, moves: Sequence[Move | None] = (), clock: str | None = None) -> None:
        """A new game from the start with `moves` played (None: a pass);
        `clock` is GGF's TI (e.g. `5:00`), the time each side has."""
        tags = [("PC", "flipcore")] + ([("TI", clock)] if clock else [])
        self.set_game(GgfGame.from_moves(moves, start_position(), tags))
        self.sync()

    def play(self, move: Move | None, seconds: float | None = None) -> None:
        """Tells the engine the side to move played `move`."""
        after_move(self.position, move)  # refuses an illegal move before sending it
        squares = [m.square for m in self.game.moves] + [move]
        times = [m.seconds for m in self.game.moves] + [seconds]
        self.game = GgfGame.from_moves(squares, self.game.start, self.game.tags, seconds=times)
        word = "PA" if move is None else _name(move)
        self.process.send(f"move {word}" + ("" if seconds is None else f"//{seconds:.2f}"))

    def go(self, timeout: float | None = None) -> Move | None:
        """The engine's move for the side to move (None: a pass), checked
        against the rules and played; the analysis it sent is in `analysis`."""
        position = self.position
        self.analysis = []
        self.process.send("go")
        lines = self._read_until(lambda line: line.startswith("==="), timeout)
        self.analysis = [a for a in map(parse_analysis, lines[:-1]) if a is not None]
        try:
            move, _, seconds = parse_answer(lines[-1])
            after_move(position, move)
        except ValueError as e:
            raise IllegalMove(f"{self.name} answered go with {lines[-1]!r}: {e}", position) from None
        self.play(move, seconds)
        return move

    def hint(self, count: int = 1, depth: int | None = None, timeout: float | None = None) -> list[Analysis]:
        """Evaluations of the position: the analysis lines the engine sends
        until one reaches `depth` (or until `timeout`), after which it is stopped."""
        self.process.send(f"hint {count}")
        found: list[Analysis] = []

        def reached(line: str) -> bool:
            analysis = parse_analysis(line)
            if analysis is None:
                return False
            found.append(analysis)
            return depth is not None and _leading_int(analysis.depth) >= depth

        try:
            self._read_until(reached, timeout)
        except EngineError:
            if not self.process.alive():
                raise
        found += [a for a in map(parse_analysis, self.sync()) if a is not None]
        return found

    def close(self) -> None:
        self.process.close("quit")

    def _read_until(self, last: Callable[[str], bool], timeout: float | None) -> list[str]:
        """The lines up to the first for which `last` holds, all within `timeout` seconds."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        lines: list[str] = []
        while True:
            line = self.process.read_line(max(0.0, deadline - time.monotonic())).strip()
            if not line:
                continue
            lines.append(line)
            if line.startswith("set myname "):
                self.engine_name = line[len("set myname ") :]
            if last(line):
                return lines


def _name(move: Move) -> str:
    return square_name(move).upper()


def _leading_int(text: str) -> int:
    digits = len(text) - len(text.lstrip("0123456789"))
    return int(text[:digits]) if digits else 0
