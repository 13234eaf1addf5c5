"""The messages a page may send, and their validation.

Every frame from a browser is a JSON object with a `kind` and exactly the
fields that kind allows. `parse_message` turns a frame into one of the
dataclasses below or raises `MessageError` with a one-line reason, which the
server sends back as an error while changing nothing. Nothing here trusts
the client: sizes, types (a bool is not a number), ranges and the server's
limits on depth and time are all checked before a message reaches a game.
"""

from __future__ import annotations

import json
import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Literal

from flipcore.engine.limits import DEFAULT_DEPTH
from flipcore.game.notation import parse_square
from flipcore.game.position import Move

MAX_FRAME_BYTES = 8192
MAX_TEXT_CHARS = 1024
MAX_PLIES = 128


class MessageError(ValueError):
    """A frame that is not a valid message; the text says why, in one line."""


Human = Literal["X", "O", "both"]
View = Literal["mover", "X"]


@dataclass(frozen=True)
class PageLimits:
    """What the server allows a page to ask for."""

    max_depth: int = 12
    max_seconds: float = 30.0


@dataclass(frozen=True)
class NewGame:
    pass


@dataclass(frozen=True)
class GetState:
    """Asks for the state again (nothing changes)."""


@dataclass(frozen=True)
class Settings:
    """Who the human plays, and how hard the engine thinks: `seconds` per move
    when given, otherwise `depth`; hints and the graph always use `depth`.
    `view`: values are said from the side to move's view, or always X's."""

    human: Human = "X"
    depth: int = DEFAULT_DEPTH
    seconds: float | None = None
    view: View = "mover"


@dataclass(frozen=True)
class PlayMove:
    square: Move


@dataclass(frozen=True)
class Undo:
    pass


@dataclass(frozen=True)
class Redo:
    pass


@dataclass(frozen=True)
class Jump:
    ply: int


@dataclass(frozen=True)
class Hint:
    pass


@dataclass(frozen=True)
class Go:
    """The engine plays the side to move now."""


@dataclass(frozen=True)
class Cancel:
    """Stops this page's engine move or hint search, running or queued."""


@dataclass(frozen=True)
class Load:
    """A game to show: `text` is a record or a board string (64 squares, or 65
    with the side to move last); with `record` a board start and its moves;
    `ply` the position to show (default: the end)."""

    text: str
    record: str = ""
    ply: int | None = None


Message = GetState | NewGame | Settings | PlayMove | Undo | Redo | Jump | Hint | Go | Cancel | Load

# The fields each kind takes besides "kind"; the value says whether it is required.
_FIELDS: dict[str, dict[str, bool]] = {
    "state": {},
    "new": {},
    "settings": {"human": True, "depth": True, "seconds": False, "view": False},
    "move": {"square": True},
    "undo": {},
    "redo": {},
    "jump": {"ply": True},
    "hint": {},
    "go": {},
    "cancel": {},
    "load": {"text": True, "record": False, "ply": False},
}


def parse_message(frame: str | bytes, limits: PageLimits) -> Message:
    """The message in `frame`; MessageError if it is not one this server accepts."""
    if isinstance(frame, bytes):
        raise MessageError("messages are JSON text, not binary frames")
    if (
        len(frame) > MAX_FRAME_BYTES
        or len(frame.encode("utf-8", "surrogatepass")) > MAX_FRAME_BYTES
    ):
        raise MessageError(f"a message is at most {MAX_FRAME_BYTES} bytes")
    try:
        data = json.loads(frame, parse_constant=_no_constant)
    except ValueError, RecursionError:
        raise MessageError("the message is not valid JSON") from None
    if not isinstance(data, dict):
        raise MessageError("a message is a JSON object")
    kind = data.get("kind")
    if not isinstance(kind, str) or kind not in _FIELDS:
        raise MessageError(f"unknown message kind {_shown(kind)}")
    allowed = _FIELDS[kind]
    extra = sorted(set(data) - set(allowed) - {"kind"})
    if extra:
        raise MessageError(f"{kind}: unexpected field {_shown(extra[0])}")
    missing = [name for name, required in allowed.items() if required and name not in data]
    if missing:
        raise MessageError(f"{kind}: missing field {missing[0]!r}")
    return _BUILDERS[kind](data, limits)


def _no_constant(name: str) -> None:
    raise ValueError(f"{name} is not JSON")


def _shown(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _int(data: dict[str, object], name: str, low: int, high: int, what: str) -> int:
    value = data[name]
    if isinstance(value, bool) or not isinstance(value, int):
        raise MessageError(f"{what} must be a whole number, not {_shown(value)}")
    if not low <= value <= high:
        raise MessageError(f"{what} must be {low}..{high}, not {value}")
    return value


def _text(data: dict[str, object], name: str) -> str:
    value = data[name]
    if not isinstance(value, str):
        raise MessageError(f"{name} must be text, not {_shown(value)}")
    if len(value) > MAX_TEXT_CHARS:
        raise MessageError(f"{name} is at most {MAX_TEXT_CHARS} characters")
    return value


_HUMANS: dict[str, Human] = {"X": "X", "O": "O", "both": "both"}
_VIEWS: dict[str, View] = {"mover": "mover", "X": "X"}


def _settings(data: dict[str, object], limits: PageLimits) -> Settings:
    given = data["human"]
    human = _HUMANS.get(given) if isinstance(given, str) else None
    if human is None:
        raise MessageError(f"human must be 'X', 'O' or 'both', not {_shown(given)}")
    depth = _int(data, "depth", 1, limits.max_depth, "the depth")
    seconds = data.get("seconds")
    if seconds is not None:
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
            raise MessageError(f"seconds must be a number, not {_shown(seconds)}")
        if not (math.isfinite(seconds) and 0 < seconds <= limits.max_seconds):
            raise MessageError(
                f"seconds must be above 0 and at most {limits.max_seconds:g}, not {seconds}"
            )
        seconds = float(seconds)
    given = data.get("view", "mover")
    view = _VIEWS.get(given) if isinstance(given, str) else None
    if view is None:
        raise MessageError(f"view must be 'mover' or 'X', not {_shown(given)}")
    return Settings(human, depth, seconds, view)


def _move(data: dict[str, object], limits: PageLimits) -> PlayMove:
    square = data["square"]
    if not isinstance(square, str):
        raise MessageError(f"square must be text such as 'd3', not {_shown(square)}")
    try:
        return PlayMove(parse_square(square))
    except ValueError:
        raise MessageError(f"{_shown(square)} is not a square") from None


def _load(data: dict[str, object], limits: PageLimits) -> Load:
    ply = _int(data, "ply", 0, MAX_PLIES, "ply") if data.get("ply") is not None else None
    record = _text(data, "record") if "record" in data else ""
    return Load(_text(data, "text"), record, ply)


_BUILDERS: dict[str, Callable[[dict[str, object], PageLimits], Message]] = {
    "state": lambda data, limits: GetState(),
    "new": lambda data, limits: NewGame(),
    "settings": _settings,
    "move": _move,
    "undo": lambda data, limits: Undo(),
    "redo": lambda data, limits: Redo(),
    "jump": lambda data, limits: Jump(_int(data, "ply", 0, MAX_PLIES, "ply")),
    "hint": lambda data, limits: Hint(),
    "go": lambda data, limits: Go(),
    "cancel": lambda data, limits: Cancel(),
    "load": _load,
}
