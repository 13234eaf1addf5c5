"""Reading game collections: record files, WTHOR files and GGF files.

The kind of a file is told by its suffix: `.wtb` is WTHOR, `.ggf` is GGF,
anything else is a text file of game records, one per line ("f5d6c3..."),
where blank lines and lines starting with `#` are skipped. A game that
cannot be read or replayed is an InputProblem naming the file and the game
(for record files, its line), never an exception and never dropped unseen.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from pathlib import Path

from flipcore.game.record import RecordError, parse_record
from flipcore.formats.collection import Collection, GameRecord, InputProblem, checked
from flipcore.formats.ggf_games import read_ggf_games
from flipcore.formats.wthor import read_wthor


def read_records(path: str | os.PathLike[str]) -> Collection:
    """The games of a text file of records, one per line."""
    source = os.fspath(path)
    out = Collection()
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, start=1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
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


def read_input(path: str | os.PathLike[str]) -> Collection:
    """The games of one file, by its suffix; a file that cannot be read at all
    is one problem."""
    suffix = Path(path).suffix.lower()
    reader = {".wtb": read_wthor, ".ggf": read_ggf_games}.get(suffix, read_records)
    try:
        return reader(path)
    except OSError as e:
        return Collection(problems=[InputProblem(os.fspath(path), None, e.strerror or str(e))])


def read_inputs(paths: Iterable[str | os.PathLike[str]]) -> Collection:
    """The games of all the files, in the order given."""
    out = Collection()
    for path in paths:
        out.extend(read_input(path))
    return out
