"""Saves that do not stop the worker's searches: a forked copy writes them.

A save writes the whole table, which takes seconds for a large one, and the
module holds the interpreter lock throughout: a worker that saved in its own
process would answer nothing meanwhile. So the worker forks, as databases do
for a background snapshot: the child's memory is a copy-on-write snapshot of
the table as it was at the fork, which the child writes (and trims to the
budget) through the module's usual save, then exits. The worker goes on
searching at once; the fork itself costs the copy of the page tables (a few
milliseconds per gigabyte).

The module writes to a temporary file beside the target and renames it over
the target when complete, so a saver killed at any point leaves the old file
or the new one, never a mix. The child reports on a pipe of its own; the
worker collects the outcome between requests (`finish`), takes the new file
in (its lock follows it) or, for a failed save, counts the table as unsaved.

The worker is single-threaded, so the fork is safe: there is no other thread
whose locks the child could inherit held.
"""

from __future__ import annotations

import dataclasses
import json
import os
import signal
from dataclasses import dataclass
from typing import Any

from flipcore.aidata import RewriteSummary
from flipcore.engine.ai_data_session import AiDataSession, SaveReport

# The signals whose handlers belong to the worker: the saver takes the
# default action for each (a SIGINT meant for a search ends a saver, whose
# file then stays as it was).
_WORKER_SIGNALS = (signal.SIGINT, signal.SIGUSR1, signal.SIGALRM, signal.SIGPROF)


@dataclass(frozen=True)
class SaveOutcome:
    """How a background save ended: its report, or why it failed (the file
    then as it was before)."""

    pid: int
    report: SaveReport | None
    error: str | None

    def describe(self) -> str:
        if self.report is not None:
            return f"{self.report.describe()}, in the background"
        return f"the background save of the AI data failed ({self.error}); the file is kept as it was"


class BackgroundSave:
    """One running saver: its pid and the pipe it reports on."""

    def __init__(self, pid: int, fd: int) -> None:
        self.pid = pid
        self.fd = fd

    def finish(self, session: AiDataSession) -> SaveOutcome:
        """Waits for the saver's report (or its end) and takes the outcome
        into `session`. The saver is reaped later (`reap`) when it has not
        ended yet: unmapping its copy of a large table takes tens of
        milliseconds, which the worker need not wait for."""
        data = b""
        while not data.endswith(b"\n") and (chunk := os.read(self.fd, 65536)):
            data += chunk
        os.close(self.fd)
        report, error = None, None
        if data.endswith(b"\n"):  # the saver wrote its file (or failed) and said so
            _unreaped.append(self.pid)
            reap()
            answer: dict[str, Any] = json.loads(data)
            error = answer.get("error")
            if error is None:
                report = report_of(answer["report"])
        else:
            _, status = os.waitpid(self.pid, 0)
            error = _how_it_ended(status) or "the saver ended without a word"
        if report is None:
            session.save_failed()
        else:
            # The worker does not load the trimmed file itself: its parent
            # starts a replacement that does, while this one goes on answering.
            session.end_save(report, reload=False)
        return SaveOutcome(self.pid, report, error)


# Savers that reported but had not yet ended when their report was read.
_unreaped: list[int] = []


def reap(*, wait: bool = False) -> None:
    """Collects the savers that have ended since (all of them, with `wait`)."""
    for pid in list(_unreaped):
        done, _ = os.waitpid(pid, 0 if wait else os.WNOHANG)
        if done:
            _unreaped.remove(pid)


def start(session: AiDataSession, close_fds: tuple[int, ...] = ()) -> BackgroundSave | None:
    """Forks a saver of the session's table; None when nothing changed since
    the last save. The checks of a save (read-only, damaged, changed file)
    raise here, in the worker, as for a save in place. The child closes
    `close_fds` (the worker's pipes) first."""
    if not session.begin_save():
        return None
    read_fd, write_fd = os.pipe()
    try:
        pid = os.fork()
    except OSError:
        os.close(read_fd)
        os.close(write_fd)
        session.save_failed()
        raise
    if pid == 0:
        os.close(read_fd)
        _saver(session, write_fd, close_fds)  # never returns
    os.close(write_fd)
    return BackgroundSave(pid, read_fd)


def _saver(session: AiDataSession, out: int, close_fds: tuple[int, ...]) -> None:
    """The forked child: writes the snapshot, reports, and exits without
    running anything of the worker's (no finalizer, no save at exit)."""
    status = 1
    try:
        for signum in _WORKER_SIGNALS:
            signal.signal(signum, signal.SIG_DFL)
        # The worker's pipes: a saver must not keep them open, or the engine
        # would see a dead worker only once the saver ended.
        for fd in close_fds:
            try:
                os.close(fd)
            except OSError:
                pass
        try:
            answer: dict[str, object] = {"report": report_to_json(session.write_file())}
        except Exception as e:  # noqa: BLE001 - reported to the worker, which reports it
            answer = {"error": str(e)}
        data = json.dumps(answer).encode() + b"\n"
        while data:
            data = data[os.write(out, data) :]
        status = 0
    finally:
        os._exit(status)


def _how_it_ended(status: int) -> str | None:
    """None for a saver that exited normally; otherwise how it ended."""
    if os.WIFSIGNALED(status):
        return f"the saver was killed by {signal.Signals(os.WTERMSIG(status)).name}"
    code = os.waitstatus_to_exitcode(status)
    return None if code == 0 else f"the saver exited with status {code}"


def report_to_json(report: SaveReport) -> dict[str, object]:
    return dataclasses.asdict(report)


def report_of(data: dict[str, object]) -> SaveReport:
    fields = dict(data)
    trimmed = fields["trimmed"]
    if isinstance(trimmed, dict):
        trimmed["sources"] = tuple(trimmed["sources"])
        fields["trimmed"] = RewriteSummary(**trimmed)
    return SaveReport(**fields)  # type: ignore[arg-type]
