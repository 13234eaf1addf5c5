"""The messages between a WorkerEngine and its worker process.

Each message is one line of JSON (an object), UTF-8, ended by a newline.

Parent to worker, on the worker's stdin; every request carries an `id` (a
positive int, increasing) that the answers repeat:

    {"op": "search", "id", "board", "to_move", "depth" | "seconds", "seed", "sent"}
        iterative deepening to `depth`, or within `seconds` counted from
        `sent`, the parent's time.monotonic() when it sent the request (the
        clock is the machine's, the same in both processes); `board` is the
        64-character board string, `seed` the tie-choice seed or null
    {"op": "values", "id", "board", "to_move", "depth", "sent"}   every move's value
    {"op": "cancel", "id"}       stop request `id` if it is still running
    {"op": "save", "id"}         write the table to the AI data file
    {"op": "save", "id", "background": true}  the same by a forked saver;
        answered at once with the saver's pid (null: nothing to save)
    {"op": "size", "id"}         the number of table entries
    {"op": "close", "id", "save"}  save if asked and changed, then exit
    {"op": "retire", "id"}       give the file (and its lock) up to a
        replacement without saving, answer, and exit
    {"op": "adopt", "id"}        (a standby worker) take the file's lock,
        which the worker it replaces has just given up

Worker to parent, on the worker's stdout:

    {"ev": "loading", "report"}            the file passed its check; its load starts
    {"ev": "ready", "pid", "report", "fingerprint"}  the file is loaded,
        requests welcome; `report`: what the check of the file found
        (`report_of`), or null; `fingerprint`: the state of the file loaded
        (`file_fingerprint`), null when none was loaded whole
    {"ev": "failed", "type", "message", "holder_pid"}  the worker could not start
    {"ev": "notice", "message"}            a slow load or save, for the user
    {"ev": "progress", "id", "depth", "value", "best", "pv", "seconds"}
    {"ev": "result", "id", "result"}       a search's answer (see `result_to_json`)
    {"ev": "values", "id", "values", "complete"}   [[col, row, value], ...]
    {"ev": "cancelled", "id"}              stopped before anything completed
    {"ev": "done", "id", "value"}          a save (whether it wrote) or size answered
    {"ev": "saved", "pid", "report", "error", "message", "shrink"}  a background
        save ended: what it wrote (`background_save.report_to_json`) or why not
        A save's "done" or "saved" with "shrink": true says the table had grown
        past twice the budget: a replacement loading the trimmed file would
        hold less (see `replacement`).
    {"ev": "error", "id", "type", "message", "holder_pid"}  a request failed
        (`type` names the exception; `error_of` rebuilds it)

Cancelling and deadlines use signals besides the messages: the parent writes
"cancel" and then sends SIGINT, which the module notices at its next poll of
signals (every 16384 expanded nodes); the worker arms SIGALRM for a deadline.
A ping is SIGUSR1, answered on a pipe of its own (see `child`).

Moves travel as [col, row] and a pass as null; values as JSON numbers, with
the non-standard Infinity/NaN of Python's json module where they occur.
"""

from __future__ import annotations

import builtins
import dataclasses
import json
from pathlib import Path
from typing import Any, cast

from flipcore.engine.ai_data_session import AiDataChanged, DamagedAiData, ReadOnlyAiData
from flipcore.aidata import AiDataLocked, AiDataTargetError, FileReport
from flipcore.game.notation import board_string, parse_board_string
from flipcore.game.position import Move, Position
from flipcore.engine.search import MoveValue, Progress, SearchResult

Message = dict[str, Any]


def encode(message: Message) -> bytes:
    return (json.dumps(message, separators=(",", ":")) + "\n").encode()


def decode(line: bytes) -> Message:
    message = json.loads(line)
    if not isinstance(message, dict):
        raise ValueError(f"a message is a JSON object, not {line[:40]!r}")
    return cast(Message, message)


def position_fields(position: Position) -> Message:
    return {"board": board_string(position), "to_move": position.to_move}


def position_of(message: Message) -> Position:
    return parse_board_string(message["board"], int(message["to_move"]))


def _move(value: Any) -> Move | None:
    return None if value is None else (int(value[0]), int(value[1]))


def _moves(values: Any) -> list[Move]:
    return [(int(c), int(r)) for c, r in values]


def _line(values: Any) -> list[Move | None]:
    return [_move(v) for v in values]


def result_to_json(result: SearchResult) -> Message:
    return {
        "moves": result.moves,
        "value": result.value,
        "depth": result.depth,
        "seconds": result.seconds,
        "best": result.best,
        "ties": result.ties,
        "pv": result.pv,
        "passes": result.passes,
        "game_over": result.game_over,
        "stored_depth": result.stored_depth,
        "verified": result.verified,
        "exact": result.exact,
    }


def result_of(data: Message) -> SearchResult:
    return SearchResult(
        moves=_moves(data["moves"]),
        value=float(data["value"]),
        depth=int(data["depth"]),
        seconds=float(data["seconds"]),
        best=_move(data["best"]),
        ties=_moves(data["ties"]),
        pv=_line(data["pv"]),
        passes=bool(data["passes"]),
        game_over=bool(data["game_over"]),
        stored_depth=None if data["stored_depth"] is None else int(data["stored_depth"]),
        verified=bool(data["verified"]),
        exact=None if data.get("exact") is None else int(data["exact"]),
    )


def progress_to_json(request: int, progress: Progress) -> Message:
    return {
        "ev": "progress",
        "id": request,
        "depth": progress.depth,
        "value": progress.value,
        "best": progress.best,
        "pv": list(progress.pv),
        "seconds": progress.seconds,
        "stored_depth": progress.stored_depth,
        "exact": progress.exact,
    }


def progress_of(message: Message) -> Progress:
    return Progress(
        depth=int(message["depth"]),
        value=float(message["value"]),
        best=_move(message["best"]),
        pv=tuple(_line(message["pv"])),
        seconds=float(message["seconds"]),
        stored_depth=None if message.get("stored_depth") is None else int(message["stored_depth"]),
        exact=None if message.get("exact") is None else int(message["exact"]),
    )


def values_to_json(values: list[MoveValue]) -> list[list[float | None]]:
    return [[v.move[0], v.move[1], v.value, v.exact] for v in values]


def values_of(data: Any) -> list[MoveValue]:
    return [MoveValue((int(c), int(r)), float(v), None if e is None else int(e)) for c, r, v, e in data]


def report_to_json(report: FileReport | None) -> Message | None:
    return None if report is None else dataclasses.asdict(report)


def report_of(data: Message | None) -> FileReport | None:
    """The check's FileReport from its fields (JSON turns the histogram's depths into strings)."""
    if data is None:
        return None
    fields = dict(data)
    fields["depth_histogram"] = {int(depth): int(count) for depth, count in data["depth_histogram"].items()}
    return FileReport(**fields)


def error_of(message: Message, path: Path | None) -> Exception:
    """The exception an error or failed event names, as the in-process Engine
    would raise it; an error of another kind becomes a RuntimeError naming it."""
    kind, text = message["type"], message["message"]
    if kind == "AiDataLocked":
        return AiDataLocked(text, message.get("holder_pid"))
    if kind == "DamagedAiData":
        return DamagedAiData(path, text)
    if kind == "AiDataTargetError":
        return AiDataTargetError(text)
    if kind == "ReadOnlyAiData":
        return ReadOnlyAiData(text)
    if kind == "AiDataChanged":
        return AiDataChanged(text)
    builtin = getattr(builtins, kind, None)  # ValueError, OSError, FileExistsError, MemoryError, ...
    if isinstance(builtin, type) and issubclass(builtin, Exception):
        try:
            return builtin(text)
        except TypeError:
            pass  # one that takes other arguments (UnicodeDecodeError): named below
    return RuntimeError(f"{kind}: {text}")
