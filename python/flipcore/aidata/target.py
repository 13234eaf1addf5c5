"""The start-up check of an engine's AI data path.

A usable path is a missing or empty file (the engine starts fresh) or intact
AI data (it is loaded). Anything else is refused before the engine touches
it, so that a later save can never replace a user's file, device or damaged
data. The check only looks: it opens nothing but regular files, never opens
a FIFO, and changes nothing."""

from __future__ import annotations

import os
import shlex

from flipcore.aidata.errors import AiDataTargetError
from flipcore.aidata.report import FileReport, StrPath, inspect

REPAIR_COMMAND = "python -m flipcore ai-data repair"


def check_target(path: StrPath, *, write: bool) -> FileReport:
    """The report of a usable AI data path; AiDataTargetError otherwise.

    With `write`, the file's directory must also exist or be creatable, and be
    writable (a save writes a new file beside the old one and renames it)."""
    name = os.fspath(path)
    if name == "":
        raise AiDataTargetError("the AI data path is empty: give a file name")
    try:
        report = inspect(name)
    except OSError as e:
        raise AiDataTargetError(f"cannot use {name!r} as AI data: it cannot be read ({e.strerror})") from None
    refusal = _refusal(report)
    if refusal:
        raise AiDataTargetError(f"cannot use {name!r} as AI data: {refusal}")
    if write:
        problem = _directory_problem(os.path.realpath(name))
        if problem:
            raise AiDataTargetError(f"cannot save AI data to {name!r}: {problem}")
    return report


def _refusal(report: FileReport) -> str | None:
    if report.kind in ("ai-data", "missing", "empty"):
        return None
    if report.kind == "not-a-file":
        return f"it {report.reason}"
    if report.kind == "damaged" and report.keys_digest is None:
        return f"it is {report.reason}; its keys are lost, so nothing in it can be recovered"
    if report.kind == "damaged":
        return (
            f"it is {report.reason}; nothing will be written over it. "
            f"Recover its complete records with: {REPAIR_COMMAND} {shlex.quote(report.path)}"
        )
    return f"it is not an AI data file (it starts with {report.starts_with}); refusing to overwrite it"


def _directory_problem(target: str) -> str | None:
    """Why a new file cannot be made beside `target`, or None."""
    directory = os.path.dirname(target) or "."
    existing = directory
    while not os.path.lexists(existing):
        parent = os.path.dirname(existing)
        if parent == existing:
            break
        existing = parent
    if not os.path.isdir(existing):
        return f"{existing!r} is not a directory"
    if not os.access(existing, os.W_OK | os.X_OK):
        what = "its directory" if existing == directory else f"{directory!r} cannot be made: {existing!r}"
        return f"{what} is not writable"
    return None
