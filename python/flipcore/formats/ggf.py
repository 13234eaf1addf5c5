"""GGF, the Generic Game Format of Othello servers and GUIs, for Othello games.

A game is written `(;` properties `;)`, each property a NAME and a value in
brackets, e.g.::

    (;GM[Othello]PC[flipcore]PB[alice]PW[bob]RE[+4.00]TY[8]
    BO[8 ---------------------------O*------*O--------------------------- *]
    B[f5]W[d6//1.20]B[c3/0.50/0.01];)

`BO` gives the board before the first move: its size (only 8 here), the 64
squares a1..h8 with `-` empty, `*` black and `O` white, then the side to move.
`B[...]` and `W[...]` are the moves, each `square/eval/time` with the
evaluation and the time optional; a pass is written `PA` (GGS and NBoard
also write `pass`, which is read as well). Evaluations and times are written
back with the precision they were read with. Every other property (players
PB/PW, result RE, date DT, ...) is kept as text in its order. A file may hold
any number of games; a game may follow a count at the start of its line
(`1 (;GM[Othello]...`), as some collections number them.

Clocks: TI gives both sides' clock, TB and TW black's and white's when they
differ. A clock is `initial/increment/extension`, each `[[HH:]MM:]SS`, with
GGS's optional move counts and flags after commas (`05:00,N30/00:02/01:00`);
a zero or missing clock means no time limit.

Games are replayed as they are read, so a `GgfGame` always holds legal
moves. A side with no legal move may pass explicitly (`PA`) or implicitly
(the other side's move simply follows); writing always spells passes `PA`.
Errors name the game (its number in the file and its players) and the bad
token.
"""

from __future__ import annotations

import math
import os
import re
from collections.abc import Iterable, Iterator
from dataclasses import dataclass

from flipcore.game.notation import parse_square, square_name
from flipcore.game.position import EMPTY, Move, Position, disc_counts, start_position
from flipcore.game.rules import is_game_over, is_legal, legal_moves, pass_turn, play

PASS = "PA"
_PASS_SPELLINGS = frozenset({"PA", "PASS"})
_BOARD_CELLS = {"-": EMPTY, ".": EMPTY, "*": 1, "X": 1, "x": 1, "O": 2, "o": 2}
_SIDE_OF_PROPERTY = {"B": 1, "W": 2}
_PROPERTY_OF_SIDE = {1: "B", 2: "W"}
_NAME = re.compile(r"[A-Za-z]+")
_CLOCK_TIME = re.compile(r"[0-9]+(:[0-9]+){0,2}(\.[0-9]+)?")
# A count some collections write before each game: `12 (;GM[Othello]...`.
_GAME_COUNT = re.compile(r"[0-9]+[ \t]+(?=\(;)")


class GgfError(ValueError):
    """Text that is not a well-formed, legal GGF game; the message names the
    game and the offending token."""


@dataclass(frozen=True)
class GgfMove:
    """One move of a game: the side (1 black, 2 white), the square or None
    for a pass, and the evaluation and seconds when the game gives them."""

    side: int
    square: Move | None
    evaluation: float | None = None
    seconds: float | None = None

    @property
    def is_pass(self) -> bool:
        return self.square is None

    def text(self) -> str:
        """The property as written: `B[f5]`, `W[d6//1.20]`, `B[PA]`."""
        body = PASS if self.square is None else square_name(self.square)
        if self.evaluation is not None or self.seconds is not None:
            body += "/" + ("" if self.evaluation is None else format_number(self.evaluation))
            if self.seconds is not None:
                body += f"/{format_number(self.seconds)}"
        return f"{_PROPERTY_OF_SIDE[self.side]}[{body}]"


def format_number(value: float) -> str:
    """An evaluation or a time as GGF writes it: two decimals (`1.20`), or
    as many as the value needs (`0.001`), never an exponent."""
    two = f"{value:.2f}"
    if float(two) == value:
        return "0.00" if two == "-0.00" else two
    text = repr(value)
    if "e" in text or "E" in text:
        text = f"{value:.17f}".rstrip("0")
    return text


@dataclass(frozen=True)
class GgfClock:
    """A GGF clock in seconds: the initial time, the increment added after
    each move and the extension (overtime) given when the initial time is used."""

    initial: float
    increment: float = 0.0
    extension: float = 0.0

    @property
    def unlimited(self) -> bool:
        return self.initial <= 0 and self.increment <= 0 and self.extension <= 0


def format_clock(seconds: float) -> str:
    """A clock's time as GGF writes it: `MM:SS`, or `HH:MM:SS` from an hour
    (whole seconds, rounded up so that a clock is never shorter than asked)."""
    whole = max(0, math.ceil(seconds))
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}" if hours else f"{minutes:02d}:{secs:02d}"


def parse_clock(text: str | None) -> GgfClock | None:
    """The clock of a TI/TB/TW value such as `15:00`, `1:00:00`, `0` or
    `05:00,N30/00:02/01:00`; None when absent, unreadable or unlimited."""
    if not text:
        return None
    parts = text.split("/")
    if len(parts) > 3:
        return None
    times: list[float] = []
    for part in parts:
        time_text = part.split(",")[0].strip()
        if not time_text:
            times.append(0.0)
            continue
        if not _CLOCK_TIME.fullmatch(time_text):
            return None
        seconds = 0.0
        for piece in time_text.split(":"):
            seconds = seconds * 60 + float(piece)
        times.append(seconds)
    times += [0.0] * (3 - len(times))
    clock = GgfClock(*times)
    return None if clock.unlimited else clock


@dataclass(frozen=True)
class GgfGame:
    """A replayed GGF game.

    `tags` are the properties other than the board and the moves, in their
    order; `start` is the board before the first move; `moves` includes the
    passes; `positions[i]` is the position before `moves[i]` and
    `positions[-1]` the position after the last move (with the side to move
    switched past a pass that nobody wrote yet).
    """

    tags: tuple[tuple[str, str], ...]
    start: Position
    moves: tuple[GgfMove, ...]
    positions: tuple[Position, ...]

    @classmethod
    def from_moves(
        cls,
        squares: Iterable[Move | None],
        start: Position | None = None,
        tags: Iterable[tuple[str, str]] = (),
        evaluations: Iterable[float | None] | None = None,
        seconds: Iterable[float | None] | None = None,
    ) -> GgfGame:
        """The game of a sequence of squares (None for an explicit pass),
        with the passes the rules force inserted; GM[Othello] leads the tags
        and RE is filled in when the game is over, unless the tags give them. Raises GgfError for an illegal
        move."""
        board = start_position() if start is None else start
        squares = list(squares)
        evals = list(evaluations) if evaluations is not None else [None] * len(squares)
        times = list(seconds) if seconds is not None else [None] * len(squares)
        if len(evals) != len(squares) or len(times) != len(squares):
            raise ValueError("give one evaluation and one time per move")
        position = board
        moves: list[GgfMove] = []
        for number, (square, value, took) in enumerate(zip(squares, evals, times, strict=True), start=1):
            if square is not None and not legal_moves(position) and not is_game_over(position):
                moves.append(GgfMove(position.to_move, None))
                position = pass_turn(position)
            moves.append(GgfMove(position.to_move, square, value, took))
            position = _apply(position, moves[-1], f"move {number}")
        tag_list = list(tags)
        if not any(name == "GM" for name, _ in tag_list):
            tag_list.insert(0, ("GM", "Othello"))
        game = _replayed(tuple(tag_list), board, moves, "the game")
        if not any(name == "RE" for name, _ in tag_list) and is_game_over(game.position):
            game = GgfGame((*game.tags, ("RE", format_result(game.position))), game.start, game.moves, game.positions)
        return game

    def clock_of(self, side: int) -> GgfClock | None:
        """The clock of `side` (1 black, 2 white): its own TB/TW, else TI;
        None when the game sets no time limit."""
        own = self.tag("TB" if side == 1 else "TW")
        return parse_clock(own if own is not None else self.tag("TI"))

    def tag(self, name: str) -> str | None:
        """The value of property `name` (such as "PB"), or None."""
        for key, value in self.tags:
            if key == name:
                return value
        return None

    @property
    def black(self) -> str | None:
        return self.tag("PB")

    @property
    def white(self) -> str | None:
        return self.tag("PW")

    @property
    def result(self) -> float | None:
        """RE as a number: black's discs minus white's (None when absent or `?`)."""
        text = self.tag("RE")
        if text is None:
            return None
        try:
            return float(text.split(":")[0])
        except ValueError:
            return None

    @property
    def position(self) -> Position:
        """Where the game stands after its last move."""
        return self.positions[-1]

    def squares(self) -> list[Move]:
        """The squares played, passes left out: the package's record form."""
        return [m.square for m in self.moves if m.square is not None]

    def text(self) -> str:
        """The game as one line of GGF."""
        return format_game(self)


def format_result(position: Position) -> str:
    """RE of a finished position: black's discs minus white's, `+4.00`."""
    black, white = disc_counts(position)
    return f"{black - white:+.2f}"


def format_board(position: Position) -> str:
    """The BO value: `8 <64 squares> <side to move>`."""
    symbols = {EMPTY: "-", 1: "*", 2: "O"}
    squares = "".join(symbols[v] for v in position.cells)
    return f"8 {squares} {symbols[position.to_move]}"


def format_game(game: GgfGame) -> str:
    """One game as a line of GGF: the tags, then BO, then the moves."""
    tags = list(game.tags)
    if not any(name == "GM" for name, _ in tags):
        tags.insert(0, ("GM", "Othello"))
    header = "".join(f"{name}[{value}]" for name, value in tags)
    moves = "".join(m.text() for m in game.moves)
    return f"(;{header}BO[{format_board(game.start)}]{moves};)"


def format_games(games: Iterable[GgfGame]) -> str:
    """Games one to a line, as GGF files hold them."""
    return "".join(format_game(g) + "\n" for g in games)


def parse_games(text: str) -> list[GgfGame]:
    """Every game in `text`, in order; GgfError names the first bad one."""
    return [_build(number, properties) for number, properties in _split_games(text)]


def parse_game(text: str) -> GgfGame:
    """The single game in `text`; GgfError when there is none or several."""
    games = parse_games(text)
    if len(games) != 1:
        raise GgfError(f"expected one GGF game, found {len(games)}")
    return games[0]


def read_games(path: str | os.PathLike[str]) -> list[GgfGame]:
    """The games of a GGF file (UTF-8; undecodable bytes are replaced)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return parse_games(f.read())


def write_games(path: str | os.PathLike[str], games: Iterable[GgfGame]) -> None:
    """Writes games one to a line."""
    with open(path, "w", encoding="utf-8") as f:
        f.write(format_games(games))


# Parsing: split the text into games of (name, value, offset) properties,
# then build each game, replaying its moves.

_Property = tuple[str, str, int]


def _split_games(text: str) -> Iterator[tuple[int, list[_Property]]]:
    at = 0
    number = 0
    while True:
        at = _skip_space(text, at)
        if at >= len(text):
            return
        number += 1
        count = _GAME_COUNT.match(text, at)
        if count is not None:
            at = count.end()
        if not text.startswith("(;", at):
            raise GgfError(f"game {number}: expected '(;' at offset {at}, found {_excerpt(text, at)}")
        properties, at = _read_properties(text, at + 2, number)
        yield number, properties


def _read_properties(text: str, at: int, number: int) -> tuple[list[_Property], int]:
    properties: list[_Property] = []
    while True:
        at = _skip_space(text, at)
        if text.startswith(";)", at):
            return properties, at + 2
        if at >= len(text):
            raise GgfError(f"game {number}: the text ends before ';)' closes the game")
        name_match = _NAME.match(text, at)
        if name_match is None:
            raise GgfError(f"game {number}: unexpected {_excerpt(text, at)} at offset {at}")
        name = name_match.group().upper()
        at = _skip_space(text, name_match.end())
        if not text.startswith("[", at):
            raise GgfError(f"game {number}: property {name} has no '[value]' at offset {at}")
        close = text.find("]", at + 1)
        if close < 0:
            raise GgfError(f"game {number}: the value of {name} at offset {at} has no closing ']'")
        properties.append((name, text[at + 1 : close], name_match.start()))
        at = close + 1


def _build(number: int, properties: list[_Property]) -> GgfGame:
    label = _label(number, properties)
    tags: list[tuple[str, str]] = []
    start: Position | None = None
    moves: list[GgfMove] = []
    for name, value, _ in properties:
        if name in _SIDE_OF_PROPERTY:
            moves.append(_parse_move(name, value, label, len(moves) + 1))
        elif name == "BO":
            if start is not None:
                raise GgfError(f"{label}: a second BO[{value}]")
            if moves:
                raise GgfError(f"{label}: BO[{value}] comes after the first move")
            start = _parse_board(value, label)
        else:
            tags.append((name, value))
    if start is None:
        start = start_position()
    return _replayed(tuple(tags), start, moves, label)


def _parse_move(name: str, value: str, label: str, number: int) -> GgfMove:
    token = f"{name}[{value}]"
    fields = value.strip().split("/")
    if len(fields) > 3:
        raise GgfError(f"{label}: move {number} {token} has more than square/eval/time")
    where = fields[0].strip()
    square: Move | None
    if where.upper() in _PASS_SPELLINGS:
        square = None
    else:
        try:
            square = parse_square(where)
        except ValueError:
            raise GgfError(f"{label}: move {number} {token}: {where!r} is not a square or PA") from None
    numbers: list[float | None] = []
    for field in fields[1:]:
        field = field.strip()
        if not field:
            numbers.append(None)
            continue
        try:
            numbers.append(float(field))
        except ValueError:
            raise GgfError(f"{label}: move {number} {token}: {field!r} is not a number") from None
    numbers += [None] * (2 - len(numbers))
    return GgfMove(_SIDE_OF_PROPERTY[name], square, numbers[0], numbers[1])


def _parse_board(value: str, label: str) -> Position:
    token = f"BO[{value}]"
    parts = value.split()
    if not parts or parts[0] != "8":
        size = parts[0] if parts else "nothing"
        raise GgfError(f"{label}: {token}: board size {size} is not 8")
    symbols = "".join(parts[1:])
    if len(symbols) != 65:
        raise GgfError(f"{label}: {token}: needs 64 squares and the side to move, found {len(symbols)} symbols")
    cells: list[int] = []
    for i, char in enumerate(symbols):
        if char not in _BOARD_CELLS:
            where = "the side to move" if i == 64 else square_name((i % 8, i // 8))
            raise GgfError(f"{label}: {token}: {char!r} for {where} is not one of - * O")
        cells.append(_BOARD_CELLS[char])
    to_move = cells.pop()
    if to_move == EMPTY:
        raise GgfError(f"{label}: {token}: the side to move must be * or O")
    return Position(tuple(cells), to_move)


def _replayed(tags: tuple[tuple[str, str], ...], start: Position, moves: list[GgfMove], label: str) -> GgfGame:
    position = start
    played: list[GgfMove] = []
    positions = [start]
    for number, move in enumerate(moves, start=1):
        where = f"move {number} {move.text()}"
        if move.side != position.to_move and not move.is_pass and not legal_moves(position):
            # An implicit pass: the side to move had nothing and the other side plays on.
            if is_game_over(position):
                raise GgfError(f"{label}: {where} comes after the end of the game")
            played.append(GgfMove(position.to_move, None))
            position = pass_turn(position)
            positions.append(position)
        position = _apply(position, move, f"{label}: {where}")
        played.append(move)
        positions.append(position)
    return GgfGame(tags, start, tuple(played), tuple(positions))


def _apply(position: Position, move: GgfMove, where: str) -> Position:
    """The position after `move`; GgfError, prefixed with `where`, if illegal."""
    side = "black" if position.to_move == 1 else "white"
    if is_game_over(position):
        raise GgfError(f"{where} comes after the end of the game")
    if move.side != position.to_move:
        raise GgfError(f"{where}: it is {side}'s turn")
    if move.square is None:
        if legal_moves(position):
            raise GgfError(f"{where}: {side} may not pass with a legal move")
        return pass_turn(position)
    if not is_legal(position, move.square):
        raise GgfError(f"{where}: {square_name(move.square)} is not legal for {side}")
    return play(position, move.square)


def _label(number: int, properties: list[_Property]) -> str:
    players = {name: value for name, value, _ in properties if name in ("PB", "PW")}
    if not players:
        return f"game {number}"
    return f"game {number} ({players.get('PB', '?')} - {players.get('PW', '?')})"


def _skip_space(text: str, at: int) -> int:
    while at < len(text) and text[at].isspace():
        at += 1
    return at


def _excerpt(text: str, at: int) -> str:
    piece = text[at : at + 12]
    return repr(piece) if piece else "the end of the text"
