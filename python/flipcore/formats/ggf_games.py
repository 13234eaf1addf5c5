"""GGF files as batch inputs: every game read on its own, through flipcore.formats.ggf.

The GGF reader stops at the first bad game; a collection should lose only
that game. So the text is first cut into games, `(;` to the `;)` that closes
it (brackets hold values, which may contain anything but `]`), and each
game is parsed alone. Games that start from another board than the standard
start are reported and skipped: the batch tools replay records from the start.
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable, Iterator

from flipcore.formats.ggf import GgfError, GgfGame, parse_game
from flipcore.game.position import start_position
from flipcore.formats.collection import Collection, GameRecord, InputProblem

# The label flipcore.formats.ggf puts before its messages; the game is renumbered here.
_LABEL = re.compile(r"^game 1( \([^)]*\))?: ")


def split_games(text: str) -> Iterator[str | None]:
    """The text of each game in order; None for a stretch that is no game
    (text outside `(; ;)`, or a game left open at the end)."""
    at = 0
    while True:
        start = text.find("(;", at)
        stray = text[at : start if start >= 0 else len(text)].strip()
        if stray:
            yield None
        if start < 0:
            return
        i = start + 2
        while i < len(text) and not text.startswith(";)", i):
            if text[i] == "[":
                close = text.find("]", i)
                i = len(text) if close < 0 else close
            i += 1
        if i >= len(text):
            yield None
            return
        yield text[start : i + 2]
        at = i + 2


def read_ggf_games(path: str | os.PathLike[str]) -> Collection:
    with open(path, encoding="utf-8", errors="replace") as f:
        return parse_ggf_games(f.read(), os.fspath(path))


def parse_ggf_games(text: str, source: str, tick: Callable[[int], None] | None = None) -> Collection:
    """The games of a GGF text, each read on its own; `tick` is called once a game."""
    out = Collection()
    for number, piece in enumerate(split_games(text), start=1):
        if tick:
            tick(1)
        if piece is None:
            out.problems.append(InputProblem(source, number, "text that is not a game '(; ... ;)'"))
            continue
        try:
            game = parse_game(piece)
        except GgfError as e:
            out.problems.append(InputProblem(source, number, _LABEL.sub("", str(e))))
            continue
        if game.start != start_position():
            out.problems.append(InputProblem(source, number, "starts from another board than the standard start"))
            continue
        out.games.append(
            GameRecord(
                source,
                number,
                tuple(game.squares()),
                game.black or "",
                game.white or "",
                year=_year(game),
                result=_recorded(game),
            )
        )
    return out


def _recorded(game: GgfGame) -> int | None:
    """RE as a whole margin in discs, None when absent or not a whole number."""
    value = game.result
    return int(value) if value is not None and value == int(value) else None


_YEAR = re.compile(r"^\s*(\d{4})\b")


def _year(game: GgfGame) -> int | None:
    """The year DT starts with (GGF writes dates as 2003.10.24_12:00:00.GMT), None without one."""
    match = _YEAR.match(game.tag("DT") or "")
    return int(match.group(1)) if match else None
