"""Saving a long-running worker engine's table now and then, so that a crash
or a killed server loses at most a few minutes of work.

Each save is a background save (`WorkerEngine.save_in_background`): a forked
copy of the worker writes the file while searches go on, and the engine
reports it in one line. Nothing is written when no search has run since the
last save. The web server runs its saves on its event loop; the protocol
servers, whose main loop waits on their input, run them on this thread.
"""

from __future__ import annotations

import threading
from collections.abc import Callable

from flipcore.engine.worker.worker_engine import WorkerEngine

# How often a server saves its AI data when something was computed.
SAVE_EVERY_SECONDS = 60.0


class PeriodicSaver:
    """Starts a background save of `engine` every `seconds` until `stop()`.
    A save that cannot start (a file the save's checks refuse) goes to
    `report` and is tried again next time; one that fails on the way is
    reported by the engine; a closed or lost engine ends the saver."""

    def __init__(
        self, engine: WorkerEngine, report: Callable[[str], None], seconds: float = SAVE_EVERY_SECONDS
    ) -> None:
        self._engine = engine
        self._report = report
        self._seconds = seconds
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._run, name="ai-data-saver", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stopped.wait(self._seconds):
            try:
                self._engine.save_in_background()
            except RuntimeError:
                # A closed engine, or a worker that died and could not be
                # started again: the engine's user meets that on the next call.
                return
            except Exception as e:
                self._report(f"the AI data could not be saved ({e}); the file is kept as it was")

    def stop(self) -> None:
        """No more saves; waits for a save being started to be handed over."""
        self._stopped.set()
        self._thread.join()
