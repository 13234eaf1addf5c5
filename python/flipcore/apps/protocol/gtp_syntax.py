"""The text of GTP (the Go Text Protocol, version 2) as Othello uses it.

A command line is `[id] name [arguments]`; before parsing, control
characters other than tab are dropped, tabs become spaces, and everything
from `#` on is a comment. A line left empty is no command. Responses are
`=[id] text` for success and `?[id] message` for failure, each ended by an
empty line; the text may span several lines.

Othello vertices are squares a1..h8 in either case, or `pass`; colours are
`black`/`b` (side 1, X, moves first) and `white`/`w`.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass

from flipcore.game.notation import parse_square, square_name
from flipcore.game.position import Move

PASS_WORD = "pass"
_INTEGER = re.compile(r"[0-9]+")
_NUMBER = re.compile(r"[0-9]+(\.[0-9]*)?|\.[0-9]+")
COLORS = {"black": 1, "b": 1, "white": 2, "w": 2}
COLOR_NAMES = {1: "black", 2: "white"}


class GtpSyntaxError(ValueError):
    """An argument that is not what the command takes."""


@dataclass(frozen=True)
class GtpCommand:
    id: int | None
    name: str
    args: tuple[str, ...]


@dataclass(frozen=True)
class Response:
    ok: bool
    id: int | None
    text: str


def is_ascii_integer(text: str) -> bool:
    """Whether `text` is GTP's int: ASCII digits only (str.isdigit also takes
    digits such as `²` that int() refuses)."""
    return _INTEGER.fullmatch(text) is not None


def is_ascii_number(text: str) -> bool:
    """Whether `text` is a non-negative decimal number in ASCII digits."""
    return _NUMBER.fullmatch(text) is not None


def whole_seconds(seconds: float) -> int:
    """A time as GTP's integer seconds: rounded up, and never 0 for a time
    that is not 0, so that a clock is never told it has nothing left."""
    return max(1, math.ceil(seconds)) if seconds > 0 else 0


def clean_line(line: str) -> str:
    """The line with the protocol's preprocessing applied."""
    kept = "".join(c for c in line if c == "\t" or c >= " " and c != "\x7f")
    return kept.replace("\t", " ").split("#", 1)[0].strip()


def parse_command(line: str) -> GtpCommand | None:
    """The command of an input line; None when the line holds none."""
    words = clean_line(line).split()
    if not words:
        return None
    command_id: int | None = None
    if is_ascii_integer(words[0]):
        command_id = int(words[0])
        words = words[1:]
        if not words:
            return GtpCommand(command_id, "", ())
    return GtpCommand(command_id, words[0], tuple(words[1:]))


def format_response(ok: bool, command_id: int | None, text: str = "") -> str:
    """A complete response, blank line included: `=3 F5\\n\\n`."""
    head = ("=" if ok else "?") + ("" if command_id is None else str(command_id))
    body = f"{head} {text}" if text and not text.startswith("\n") else head + text
    return body.rstrip("\n") + "\n\n"


def parse_color(text: str) -> int:
    try:
        return COLORS[text.lower()]
    except KeyError:
        raise GtpSyntaxError(f"{text!r} is not a color") from None


def parse_vertex(text: str) -> Move | None:
    """A square, or None for a pass."""
    if text.lower() == PASS_WORD:
        return None
    try:
        return parse_square(text)
    except ValueError:
        raise GtpSyntaxError(f"{text!r} is not a vertex") from None


def format_vertex(move: Move | None) -> str:
    """`F5`, or `pass`."""
    return PASS_WORD if move is None else square_name(move).upper()


def parse_response_head(line: str) -> tuple[bool, int | None, str] | None:
    """The status, id and first text of a response's first line, or None
    when the line does not start a response."""
    if not line or line[0] not in "=?":
        return None
    rest = line[1:]
    digits = len(rest) - len(rest.lstrip("0123456789"))
    command_id = int(rest[:digits]) if digits else None
    return line[0] == "=", command_id, rest[digits:].strip()
