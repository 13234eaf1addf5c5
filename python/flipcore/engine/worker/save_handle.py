"""The caller's handle on a background save of the worker's table."""

from __future__ import annotations

import threading

from flipcore.engine.worker.background_save import SaveOutcome, report_of
from flipcore.engine.worker.wire import Message


class SaveHandle:
    """A save that a forked copy of the worker is writing (`pid`, the
    saver's process id). `wait()` gives its SaveOutcome once it ended:
    the report of what it wrote, or why it failed (the file then as it was
    before). The worker collects the outcome between its requests, so a
    save that ends during a long search is reported when that search ends."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self._ended = threading.Event()
        self._outcome: SaveOutcome | None = None
        self._failure: BaseException | None = None

    def done(self) -> bool:
        return self._ended.is_set()

    def wait(self, timeout: float | None = None) -> SaveOutcome:
        """The outcome; TimeoutError after `timeout`, WorkerError when the
        worker died before it reported (the file is then the old one or the
        new one, whole)."""
        if not self._ended.wait(timeout):
            raise TimeoutError(f"the background save (pid {self.pid}) has not ended within {timeout} s")
        if self._failure is not None:
            raise self._failure
        assert self._outcome is not None
        return self._outcome

    def ended(self, message: Message) -> None:
        report = message.get("report")
        self._outcome = SaveOutcome(int(message["pid"]), None if report is None else report_of(report), message.get("error"))
        self._ended.set()

    def lost(self, failure: BaseException) -> None:
        if not self._ended.is_set():
            self._failure = failure
            self._ended.set()
