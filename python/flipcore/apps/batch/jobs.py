"""The units of work handed to workers, and what they hand back.

A chunk is a run of games (analysis) or of positions (book building) that
one worker searches with its own table. Jobs carry everything a worker
needs, the AI data keys included, so the same job runs the same way in a
local process or on a Dask worker on another machine.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from flipcore.game.position import Position
from flipcore.engine.endgame import EXACT_EMPTIES
from flipcore.engine.limits import depth_refusal, is_depth
from flipcore.formats.collection import GameRecord


@dataclass(frozen=True)
class Budget:
    """How long each search may take: a fixed depth, or a time budget in
    seconds (deepening until the next depth would overrun it); and up to how
    many empty squares the endgame solver answers exactly instead (0: never)."""

    depth: int | None = None
    seconds: float | None = None
    exact_empties: int = EXACT_EMPTIES

    def __post_init__(self) -> None:
        if (self.depth is None) == (self.seconds is None):
            raise ValueError("give a depth or a time budget, one of them")
        if self.depth is not None and not is_depth(self.depth):
            raise ValueError(depth_refusal(self.depth))
        if self.seconds is not None and not 0 < self.seconds < float("inf"):
            raise ValueError(f"the time budget must be positive and finite, not {self.seconds}")


@dataclass(frozen=True)
class Job:
    """One chunk: analyse `games`, or search `positions` for the book.

    `keys` is a header-only AI data file (the target's keys, no entries);
    `save_table` asks for the worker's table back as an AI data file;
    `first_game` is the number of the chunk's first game in the collection.
    """

    index: int
    budget: Budget
    keys: bytes
    games: tuple[GameRecord, ...] = ()
    positions: tuple[Position, ...] = ()
    save_table: bool = True
    first_game: int = 1

    @property
    def size(self) -> int:
        """The number of searches: positions of the games, or book positions."""
        return sum(len(g.moves) for g in self.games) + len(self.positions)


@dataclass
class Outcome:
    """What a worker hands back for a job: analysis rows, and its part of the
    table either as bytes (remote workers) or written to `part_path`."""

    index: int
    rows: list[dict[str, Any]] = field(default_factory=list)
    part: bytes | None = None
    part_path: str | None = None
    searches: int = 0
    seconds: float = 0.0
    cpu_seconds: float = 0.0
