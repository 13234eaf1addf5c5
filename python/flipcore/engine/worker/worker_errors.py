"""The worker engine's own errors."""

from __future__ import annotations


class WorkerError(RuntimeError):
    """The worker process failed: it died (killed, crashed) or could not
    start. A dead worker is started again by the engine's next call, from the
    AI data file as it was last saved."""


class SearchCancelled(Exception):
    """The search was cancelled before it completed anything to answer with."""
