"""What the protocol servers need from an engine: searches that run in the
background, report each finished depth, and stop when told.

`SearchEngine` is the part of the worker engine's interface the servers use;
`flipcore.engine.worker.WorkerEngine` provides it. Naming only this much keeps the
servers testable against any engine that searches in the background.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Protocol

from flipcore.engine.search import MoveValue, Progress, SearchResult
from flipcore.game.position import Position


class SearchHandle[Answer](Protocol):
    def on_progress(self, callback: Callable[[Progress], None]) -> None: ...
    def cancel(self) -> None: ...
    def result(self, timeout: float | None = None) -> Answer: ...
    def done(self) -> bool: ...


class SearchEngine(Protocol):
    def start(
        self, position: Position, depth: int | None = None, seconds: float | None = None
    ) -> SearchHandle[SearchResult]: ...
    def start_values(self, position: Position, depth: int | None = None) -> SearchHandle[list[MoveValue]]: ...
    def ping(self, timeout: float = 1.0) -> float: ...
    def save(self) -> object: ...
    def close(self) -> None: ...
