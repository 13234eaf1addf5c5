"""Reading game collections: record files, WTHOR files and GGF files.

The kind of a file is told by its content, the suffix only breaking ties:
bytes that fit a WTHOR header and size are WTHOR (a players or tournaments
file is named as such and holds no game), text whose first non-blank
characters open a GGF game `(;` is GGF, other text is a file of game records,
one per line ("f5d6c3..."), where blank lines and lines starting with `#` are
skipped. A `.wtb` file that is not WTHOR, or bytes that are no text, are one
problem for the file, in words. A game that cannot be read or replayed is an
InputProblem naming the file and the game (for record files, its line),
never an exception and never dropped unseen.

An input that is missing or cannot be read is not a problem to skip but an
error (`UnreadableInput`): a mistyped name must stop the run before it
starts, not become "1 skipped".
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable
from pathlib import Path

from flipcore.game.record import RecordError, parse_record
from flipcore.formats.collection import Collection, GameRecord, InputProblem, checked
from flipcore.formats.ggf_games import parse_ggf_games
from flipcore.formats import wthor

Tick = Callable[[int], None]


class UnreadableInput(Exception):
    """An input file that does not exist or cannot be read; the message names it."""


def parse_records(text: str, source: str, tick: Tick | None = None) -> Collection:
    """The games of a text of records, one per line."""
    out = Collection()
    for number, line in enumerate(text.splitlines(), start=1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        if tick:
            tick(1)
        try:
            moves = tuple(parse_record(text))
        except RecordError as e:
            out.problems.append(InputProblem(source, number, str(e), "line"))
            continue
        result = checked(GameRecord(source, number, moves), "line")
        if isinstance(result, GameRecord):
            out.games.append(result)
        else:
            out.problems.append(result)
    return out


def read_records(path: str | os.PathLike[str]) -> Collection:
    """The games of a text file of records, one per line."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return parse_records(f.read(), os.fspath(path))


def _looks_binary(data: bytes) -> bool:
    return b"\0" in data[:4096]


def read_input(path: str | os.PathLike[str], tick: Tick | None = None) -> Collection:
    """The games of one file, by its content (see above); UnreadableInput
    when it cannot be read at all. `tick` is called as games are checked."""
    source = os.fspath(path)
    try:
        if os.path.isdir(path):
            raise UnreadableInput(f"{source}: is a directory, not a game file")
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise UnreadableInput(f"{source}: cannot read it: {e.strerror or e}") from None
    kind = wthor.file_kind(data)
    suffix = Path(path).suffix.lower()
    if kind is not None or suffix == ".wtb":
        return wthor.read_wthor(path, data, tick)
    if _looks_binary(data):
        return Collection(problems=[InputProblem(source, None, "binary data: not WTHOR, GGF or game records")])
    text = data.decode("utf-8", errors="replace")
    if text.lstrip().startswith("(;") or (suffix == ".ggf" and not text.strip()):
        return parse_ggf_games(text, source, tick)
    if suffix == ".ggf":
        return Collection(problems=[InputProblem(source, None, "named .ggf but holds no GGF game '(; ... ;)'")])
    return parse_records(text, source, tick)


def read_inputs(paths: Iterable[str | os.PathLike[str]], tick: Tick | None = None) -> Collection:
    """The games of all the files, in the order given."""
    out = Collection()
    for path in paths:
        out.extend(read_input(path, tick))
    return out
