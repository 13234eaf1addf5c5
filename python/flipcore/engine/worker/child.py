"""The worker process: owns the module's table and the AI data file, and runs
the requests of one WorkerEngine, one at a time (messages: `wire`).

    python -m flipcore.engine.worker.child PONG_FD AI_DATA_PATH|"" AUTOSAVE(1|0) BUDGET|"" [STANDBY(1|0)]

A standby worker (a replacement, see `replacement`) loads the file without
taking its lock and writes nothing until the parent tells it to `adopt` the
file, which the worker it replaces gave up by `retire`.

Its main thread spends a search inside the module, which holds the
interpreter lock throughout: no other thread of this process can run then.
The module does poll for signals every 16384 expanded nodes and runs the
Python handlers there, so everything that must happen during a search is a
signal handler, run by the main thread at the next poll:

- SIGINT: cancel the running request (the parent also wrote "cancel", so a
  request not yet started is skipped when it is read);
- SIGALRM: the running search's deadline;
- SIGUSR1: a ping, answered at once on the pong pipe with this process's
  monotonic clock (one clock for the whole machine);
- SIGPROF, every quarter second of CPU: the parent is still there (if it
  died, the work in hand is stopped and the table saved as at a close).

A handler that stops a search raises `Interrupted` only while the main thread
is inside a module call; elsewhere it sets a flag that the next call checks.
So an interruption always surfaces from a module call, where the answering
code expects it, and the table keeps only complete entries.

A save asked for in the background is written by a forked copy of the
worker (`background_save`) while the worker goes on with its requests; its
outcome is collected between requests and sent as a "saved" event. Any other
use of the file (a save in place, the size, the close) waits for it first,
so that two writes of the file never overlap.
"""

from __future__ import annotations

import dataclasses
import os
import select
import signal
import struct
import sys
import time
from collections import deque
from dataclasses import dataclass
from types import FrameType

from flipcore.aidata import FileReport
from flipcore.engine.ai_data_session import AiDataSession
from flipcore.engine.local_engine import table_size_of
from flipcore.game.position import Position
from flipcore.engine.endgame import EXACT_EMPTIES
from flipcore.engine.limits import SOLVE_SECONDS
from flipcore.engine.search import (
    CheckedSearch,
    Context,
    MoveValue,
    Progress,
    Raw,
    StoredDepths,
    best_first,
    deepen,
    deepest_useful,
    each_move_value,
)
from flipcore.engine.worker import background_save, wire
from flipcore.engine.worker.background_save import BackgroundSave
from flipcore.engine.worker.wire import Message

WATCH_SECONDS = 0.25
# The exit status of a worker that ran out of memory: it ends without saving,
# and the parent starts another from the file as last saved.
OUT_OF_MEMORY_STATUS = 3


class Interrupted(KeyboardInterrupt):
    """Raised out of a module call to stop the running request."""


@dataclass
class RunningRequest:
    """The running request and what the signals said about it."""

    id: int
    cancelled: bool = False
    expired: bool = False
    # A time budget never stops depth 1: every timed search has an answer.
    deadline_stops: bool = False

    def must_stop(self) -> bool:
        return self.cancelled or (self.expired and self.deadline_stops)


class LineReader:
    """Lines from a file descriptor, readable without blocking as well."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self._buffer = bytearray()
        self._lines: deque[bytes] = deque()
        self.eof = False

    def next_line(self) -> bytes | None:
        """The next line, waiting for one; None at end of input."""
        while not self._lines and not self.eof:
            self._read()
        return self._lines.popleft() if self._lines else None

    def pending(self) -> list[bytes]:
        """Every complete line already sent, without waiting (they stay queued)."""
        while not self.eof and select.select([self.fd], [], [], 0)[0]:
            self._read()
        return list(self._lines)

    def _read(self) -> None:
        chunk = os.read(self.fd, 65536)
        if not chunk:
            self.eof = True
            return
        self._buffer += chunk
        *lines, rest = self._buffer.split(b"\n")
        self._lines.extend(bytes(line) for line in lines if line.strip())
        self._buffer = bytearray(rest)


class Worker:
    def __init__(self, pong_fd: int, session: AiDataSession, autosave: bool) -> None:
        self.pong_fd = pong_fd
        self.session = session
        self.autosave = autosave
        self.checked = CheckedSearch(session)
        self.parent = os.getppid()
        self.job: RunningRequest | None = None
        self.in_module = False
        self.parent_gone = False
        self.out_of_memory = False
        self.stored = StoredDepths()
        self.commands = LineReader(sys.stdin.fileno())
        self.out = sys.stdout.fileno()
        self.saving: BackgroundSave | None = None
        self.retired = False  # the file given up to a replacement

    # ------------------------------------------------------------ signals

    def install_handlers(self) -> None:
        signal.signal(signal.SIGUSR1, self._on_ping)
        signal.signal(signal.SIGINT, self._on_cancel)
        signal.signal(signal.SIGALRM, self._on_deadline)
        signal.signal(signal.SIGPROF, self._on_watch)
        signal.setitimer(signal.ITIMER_PROF, WATCH_SECONDS, WATCH_SECONDS)

    def _on_ping(self, signum: int, frame: FrameType | None) -> None:
        os.write(self.pong_fd, struct.pack("<d", time.monotonic()))

    def _on_cancel(self, signum: int, frame: FrameType | None) -> None:
        if self.job is not None:
            self.job.cancelled = True
        self._stop_if_searching()

    def _on_deadline(self, signum: int, frame: FrameType | None) -> None:
        if self.job is not None:
            self.job.expired = True
        self._stop_if_searching()

    def _on_watch(self, signum: int, frame: FrameType | None) -> None:
        if os.getppid() != self.parent:
            self.parent_gone = True
            if self.job is not None:
                self.job.cancelled = True
            self._stop_if_searching()

    def _stop_if_searching(self) -> None:
        if self.in_module and self.job is not None and self.job.must_stop():
            raise Interrupted

    def search(self, position: Position, depth: int) -> Raw:
        """The module's search, stoppable by the handlers above."""
        self.in_module = True
        try:
            # A flag set just before this call would otherwise be missed.
            if self.job is not None and self.job.must_stop():
                raise Interrupted
            return self.checked(position, depth)
        finally:
            self.in_module = False

    # ------------------------------------------------------------ requests

    def serve(self) -> int:
        self.send({
            "ev": "ready",
            "pid": os.getpid(),
            "report": wire.report_to_json(self.session.report),
            "fingerprint": self.session.loaded_fingerprint,
        })
        while not self.parent_gone:
            line = self._next_line()
            if line is None:
                break  # the parent closed the pipe or died: close as usual
            message = wire.decode(line)
            if message["op"] == "close":
                self.close(int(message["id"]), save=bool(message.get("save", True)))
                return 0
            if message["op"] == "retire":
                self.retire(int(message["id"]))
                if self.retired:
                    return 0
                continue
            self.handle(message)
            if self.out_of_memory:
                # Nothing is sure to work any more, a save least of all.
                self.session.close(save=False)
                return OUT_OF_MEMORY_STATUS
        self.finish_save()
        self.session.close(save=self.autosave)
        background_save.reap(wait=True)
        return 0

    def _next_line(self) -> bytes | None:
        """The next request, collecting a background save that has ended or
        that ends while the worker waits."""
        if self.saving is not None and select.select([self.saving.fd], [], [], 0)[0]:
            self.finish_save()
        background_save.reap()
        while self.saving is not None and not self.commands.pending() and not self.commands.eof:
            ready, _, _ = select.select([self.commands.fd, self.saving.fd], [], [])
            if self.saving.fd in ready:
                self.finish_save()
        return self.commands.next_line()

    def start_save(self) -> int | None:
        """Starts a background save (or keeps the one running); its saver's
        pid, or None when nothing changed since the last save."""
        if self.saving is None:
            self.saving = background_save.start(self.session, (self.commands.fd, self.out, self.pong_fd))
        return None if self.saving is None else self.saving.pid

    def finish_save(self) -> None:
        """Waits for the running background save, if any, and reports it."""
        saving, self.saving = self.saving, None
        if saving is None:
            return
        outcome = saving.finish(self.session)
        report = None if outcome.report is None else background_save.report_to_json(outcome.report)
        self.send({
            "ev": "saved",
            "pid": outcome.pid,
            "report": report,
            "error": outcome.error,
            "message": outcome.describe(),
            "shrink": outcome.report is not None and self.session.wants_shrink(outcome.report),
        })

    def save_in_place(self, request: int) -> None:
        """Waits for a background save, then saves; the parent hears whether
        it wrote, and whether the table is now worth replacing by a smaller one."""
        self.finish_save()
        wrote = self.session.save(reload=False)
        report = self.session.last_save
        shrink = wrote and report is not None and self.session.wants_shrink(report)
        self.send({"ev": "done", "id": request, "value": wrote, "shrink": shrink})

    def retire(self, request: int) -> None:
        """Gives the file up to a replacement that has loaded it: no save (the
        replacement holds what the last one wrote), the lock let go at once."""
        try:
            self.finish_save()
            self.session.retire()
        except Exception as e:  # noqa: BLE001 - reported to the parent, which keeps this worker
            self.send(error_event(request, e))
        else:
            self.retired = True
            self.send({"ev": "done", "id": request, "value": None})

    def close(self, request: int, *, save: bool) -> None:
        try:
            self.finish_save()
            self.session.close(save=save)
            background_save.reap(wait=True)
        except Exception as e:  # noqa: BLE001 - reported to the parent, which raises it
            self.send(error_event(request, e))
        else:
            self.retired = True
            self.send({"ev": "done", "id": request, "value": None})

    def handle(self, message: Message) -> None:
        op, request = message["op"], int(message["id"])
        if op == "cancel":
            return  # too late: that request already ended
        if op in ("search", "values") and self._cancelled_before_start(request):
            self.send({"ev": "cancelled", "id": request})
            return
        try:
            if op == "search":
                self.run_search(request, message)
            elif op == "values":
                self.run_values(request, message)
            elif op == "save" and message.get("background"):
                self.send({"ev": "done", "id": request, "value": self.start_save()})
            elif op == "save":
                self.save_in_place(request)
            elif op == "adopt":
                self.session.adopt()
                self.send({"ev": "done", "id": request, "value": None})
            elif op == "size":
                self.finish_save()
                self.send({"ev": "done", "id": request, "value": table_size_of(self.session)})
            else:
                raise ValueError(f"unknown request {op!r}")
        except MemoryError as e:
            self.out_of_memory = True
            self.send(error_event(request, e))
        except Exception as e:  # noqa: BLE001 - any failure of a request is the parent's to report
            self.send(error_event(request, e))

    def _cancelled_before_start(self, request: int) -> bool:
        """Whether the parent already cancelled `request`, or is closing the
        engine (then nothing queued before the close is worth doing)."""
        for line in self.commands.pending():
            message = wire.decode(line)
            if message["op"] == "close" or (message["op"] == "cancel" and int(message["id"]) == request):
                return True
        return False

    def _start_job(self, request: int) -> None:
        """Makes `request` the running job. The parent writes a cancel before
        it signals, so a cancel whose signal came while no job existed (and
        found nothing to stop) is in the pipe by now: look again."""
        self.job = RunningRequest(request)
        if self._cancelled_before_start(request):
            self.job.cancelled = True

    def run_search(self, request: int, message: Message) -> None:
        position = wire.position_of(message)
        seconds = message.get("seconds")
        if seconds is None:
            last_depth, every_depth = int(message["depth"]), False
        else:
            last_depth, every_depth = deepest_useful(position), True
        seed = message.get("seed")
        began = time.perf_counter()
        remaining = None if seconds is None else float(message["sent"]) + float(seconds) - time.monotonic()
        # Under a budget the solver gets half of it, so that a solve that does
        # not finish leaves time for the engine's search.
        context = Context(
            self.search,
            (Interrupted,),
            None if seed is None else int(seed),
            self.stored,
            exact_empties=int(message.get("exact_empties", EXACT_EMPTIES)),
            solve_seconds=SOLVE_SECONDS if remaining is None else max(remaining / 2, 1e-3),
        )
        self._start_job(request)
        assert self.job is not None
        if remaining is not None:
            signal.setitimer(signal.ITIMER_REAL, max(remaining, 1e-6))
        last = None
        # The progress of the last depth goes out with the answer, in one
        # write: the parent then wakes once for both.
        held: Message | None = None
        try:
            for result in deepen(position, last_depth, context, verify_every_depth=every_depth):
                last = result
                self.job.deadline_stops = True
                progress = wire.progress_to_json(request, Progress.of(result, time.perf_counter() - began))
                if result.depth == max(last_depth, 0) or result.game_over or result.exact is not None:
                    held = progress  # deepen ends here
                else:
                    self.send(progress)
                if self.job.must_stop():
                    break
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            self.job = None
        if last is None:
            self.send({"ev": "cancelled", "id": request})
        else:
            # The answer is the deepest completed depth; its time is the whole
            # search's, the interrupted depth included.
            answer = dataclasses.replace(last, seconds=time.perf_counter() - began)
            self.send({"ev": "result", "id": request, "result": wire.result_to_json(answer)}, first=held)

    def run_values(self, request: int, message: Message) -> None:
        position = wire.position_of(message)
        depth = int(message["depth"])
        self._start_job(request)
        values: list[MoveValue] = []
        complete = False
        try:
            exact_empties = int(message.get("exact_empties", EXACT_EMPTIES))
            values.extend(each_move_value(position, depth, self.search, exact_empties))
            complete = True
        except Interrupted:
            pass
        finally:
            self.job = None
        if not complete and not values:
            self.send({"ev": "cancelled", "id": request})
            return
        ordered = best_first(values, position.to_move)
        self.send({"ev": "values", "id": request, "values": wire.values_to_json(ordered), "complete": complete})

    def send(self, message: Message, *, first: Message | None = None) -> None:
        """Writes `message`, preceded by `first` when given, in one write."""
        if self.parent_gone:
            return
        data = wire.encode(message) if first is None else wire.encode(first) + wire.encode(message)
        try:
            while data:
                data = data[os.write(self.out, data) :]
        except BrokenPipeError:
            # The parent is gone: stop the work in hand and close as usual.
            self.parent_gone = True
            if self.job is not None:
                self.job.cancelled = True


def error_event(request: int, error: Exception) -> Message:
    """An error as the parent rebuilds it (`wire.error_of`)."""
    return {
        "ev": "error",
        "id": request,
        "type": type(error).__name__,
        "message": str(error),
        "holder_pid": getattr(error, "holder_pid", None),
    }


def main(argv: list[str]) -> int:
    """argv: the pong pipe's descriptor, the AI data path ("" for none),
    "1" or "0" for autosave, the budget in bytes ("" for unlimited) and,
    optionally, "1" for a standby worker."""
    pong_fd, path, autosave = int(argv[0]), argv[1], argv[2] == "1"
    budget = int(argv[3]) if argv[3] else None
    standby = len(argv) > 4 and argv[4] == "1"
    out = sys.stdout.fileno()
    # Handlers before anything slow: a ping must never find SIGUSR1's default
    # action (which ends the process). The parent pings only after "ready",
    # but a worker started by hand may be pinged at any time.
    signal.signal(signal.SIGUSR1, lambda signum, frame: os.write(pong_fd, struct.pack("<d", time.monotonic())))

    def notice(text: str) -> None:
        try:
            os.write(out, wire.encode({"ev": "notice", "message": text}))
        except BrokenPipeError:
            pass  # the parent is gone; the serving loop finds out

    def checked(report: FileReport | None) -> None:
        # The parent watches the load's reads of the file from now on.
        os.write(out, wire.encode({"ev": "loading", "report": wire.report_to_json(report)}))

    try:
        session = AiDataSession(
            path or None, writable=autosave and not standby, notify=notice, budget=budget, checked=checked, show_load=False
        )
    except Exception as e:  # noqa: BLE001 - whatever stops the start is reported, then the exit
        os.write(out, wire.encode({**error_event(0, e), "ev": "failed"}))
        return 1
    worker = Worker(pong_fd, session, autosave)
    worker.install_handlers()
    status = worker.serve()
    if worker.retired:
        # Ends at once, leaving the table to the system: freeing a large one
        # entry by entry would only delay the exit.
        os._exit(status)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
