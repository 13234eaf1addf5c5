"""Balanced openings: positions a few plies from the start that the engine
values near 0, so games started from them are open contests rather than
replays of the engine's one favourite line.

The set ships with the package (data/openings.txt, made by
tools/make_openings.py with `generate`): one opening per line, its record
and the value the engine gave it at the depth named in the header, e.g.

    # flipcore balanced openings: 6 plies, values at depth 8
    f5d6c3d3c4f4 -0.75

Openings that are the same position up to the board's symmetries appear once.
"""

from __future__ import annotations

import importlib.resources
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass

from flipcore.game.position import Move, Position, start_position
from flipcore.game.record import format_record, parse_record, replay
from flipcore.game.rules import legal_moves, play

DATA_FILE = "openings.txt"


@dataclass(frozen=True)
class Opening:
    """A balanced opening: the moves from the start, the position they reach
    and the engine's value of it (side 1's view)."""

    moves: tuple[Move, ...]
    value: float

    @property
    def record(self) -> str:
        return format_record(self.moves)

    @property
    def position(self) -> Position:
        return replay(self.moves).position


def balanced() -> list[Opening]:
    """The shipped balanced openings, most balanced first."""
    text = importlib.resources.files("flipcore").joinpath("data", DATA_FILE).read_text(encoding="utf-8")
    return parse_openings(text)


def parse_openings(text: str) -> list[Opening]:
    """Openings from the text of an openings file ('#' starts a comment)."""
    openings = []
    for number, line in enumerate(text.splitlines(), start=1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = line.split()
        if len(fields) != 2:
            raise ValueError(f"line {number}: expected a record and a value, got {line!r}")
        moves = tuple(parse_record(fields[0]))
        replay(moves)  # refuses an illegal record, naming the move
        openings.append(Opening(moves, float(fields[1])))
    return openings


def format_openings(openings: Iterable[Opening], plies: int, depth: int) -> str:
    lines = [f"# flipcore balanced openings: {plies} plies, values at depth {depth}"]
    lines += [f"{o.record} {o.value:.2f}" for o in openings]
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------ generating

_SYMMETRIES: tuple[Callable[[int, int], tuple[int, int]], ...] = (
    lambda c, r: (c, r),
    lambda c, r: (7 - c, r),
    lambda c, r: (c, 7 - r),
    lambda c, r: (7 - c, 7 - r),
    lambda c, r: (r, c),
    lambda c, r: (7 - r, c),
    lambda c, r: (r, 7 - c),
    lambda c, r: (7 - r, 7 - c),
)


def canonical(position: Position) -> tuple[tuple[int, ...], int]:
    """The same for all positions that differ only by a symmetry of the board."""
    forms = []
    for transform in _SYMMETRIES:
        cells = [0] * 64
        for index, value in enumerate(position.cells):
            col, row = transform(index % 8, index // 8)
            cells[row * 8 + col] = value
        forms.append(tuple(cells))
    return min(forms), position.to_move


def sequences(plies: int) -> Iterator[tuple[Move, ...]]:
    """Every move sequence of `plies` plies from the start, one per distinct
    position up to symmetry (lines with a pass are left out)."""
    seen: set[tuple[tuple[int, ...], int]] = set()

    def walk(position: Position, moves: tuple[Move, ...]) -> Iterator[tuple[Move, ...]]:
        if len(moves) == plies:
            key = canonical(position)
            if key not in seen:
                seen.add(key)
                yield moves
            return
        for move in legal_moves(position):
            yield from walk(play(position, move), (*moves, move))

    yield from walk(start_position(), ())


def generate(value_of: Callable[[Position], float], plies: int, count: int) -> list[Opening]:
    """The `count` openings of `plies` plies whose value (by `value_of`, e.g. an
    engine's search at a fixed depth) is nearest 0, most balanced first;
    positions whose side to move has no move are left out."""
    found = []
    for moves in sequences(plies):
        position = replay(moves).position
        if legal_moves(position):
            found.append(Opening(moves, value_of(position)))
    found.sort(key=lambda o: (abs(o.value), o.moves))
    return found[:count]
