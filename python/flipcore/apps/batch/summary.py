"""Summaries of an analysis: per game, per player, and the worst moves.

A move's loss is how much worse it is than the best move, seen from the
player who made it; a blunder is a move losing at least the threshold.
"""

from __future__ import annotations

import heapq
from collections.abc import Iterable
from dataclasses import asdict, dataclass, field
from typing import Any

Row = dict[str, Any]


@dataclass
class Tally:
    moves: int = 0
    total_loss: float = 0.0
    blunders: int = 0
    worst_loss: float = 0.0

    def add(self, loss: float, blunder: float) -> None:
        self.moves += 1
        self.total_loss += loss
        self.blunders += loss >= blunder
        self.worst_loss = max(self.worst_loss, loss)

    @property
    def mean_loss(self) -> float:
        return self.total_loss / self.moves if self.moves else 0.0

    def as_dict(self) -> dict[str, Any]:
        return {**asdict(self), "mean_loss": self.mean_loss}


@dataclass
class PlayerTally(Tally):
    games: set[int] = field(default_factory=set)

    def as_dict(self) -> dict[str, Any]:
        out = super().as_dict()
        out["games"] = len(self.games)
        return out


class Summary:
    """Tallies rows as they pass, so a collection of any size is summarised
    without holding its rows: per game, per player, and the `worst` largest
    losses."""

    def __init__(self, blunder: float, worst: int = 10) -> None:
        self.blunder = blunder
        self.worst = worst
        self.rows = 0
        self._games: dict[int, dict[str, Any]] = {}
        self._players: dict[str, PlayerTally] = {}
        self._worst: list[tuple[float, int, int, Row]] = []  # a min-heap of the largest losses

    def add(self, row: Row) -> None:
        self.rows += 1
        game = self._games.get(row["game"])
        if game is None:
            keep = ("game", "source", "number", "black", "white")
            game = self._games[row["game"]] = {**{k: row[k] for k in keep}, "X": Tally(), "O": Tally()}
        loss = float(row["loss"])
        game[row["mover"]].add(loss, self.blunder)
        name = (row["black"] if row["mover"] == "X" else row["white"]) or f"({row['mover']})"
        player = self._players.setdefault(name, PlayerTally())
        player.add(loss, self.blunder)
        player.games.add(row["game"])
        if loss > 0:
            # Equal losses: the earlier move ranks higher (its negated place is larger).
            entry = (loss, -row["game"], -row["ply"], row)
            if len(self._worst) < self.worst:
                heapq.heappush(self._worst, entry)
            elif entry[:3] > self._worst[0][:3]:
                heapq.heapreplace(self._worst, entry)

    def result(self) -> dict[str, Any]:
        ranked = sorted(self._worst, key=lambda e: e[:3], reverse=True)
        return {
            "blunder_threshold": self.blunder,
            "games": [{**g, "X": g["X"].as_dict(), "O": g["O"].as_dict()} for g in self._games.values()],
            "players": {name: t.as_dict() for name, t in sorted(self._players.items())},
            "worst_moves": [dict(e[3]) for e in ranked],
        }


def summarise(rows: Iterable[Row], blunder: float, worst: int = 10) -> dict[str, Any]:
    summary = Summary(blunder, worst)
    for row in rows:
        summary.add(row)
    return summary.result()


def format_summary(summary: dict[str, Any]) -> str:
    lines = [f"{'player':<20} {'games':>5} {'moves':>6} {'mean loss':>10} {'blunders':>8}"]
    for name, t in summary["players"].items():
        lines.append(f"{name:<20} {t['games']:>5} {t['moves']:>6} {t['mean_loss']:>10.2f} {t['blunders']:>8}")
    if summary["worst_moves"]:
        lines.append("worst moves:")
        for r in summary["worst_moves"]:
            lines.append(
                f"  game {r['game']} ({r['source']} #{r['number']}) ply {r['ply']} {r['mover']} "
                f"played {r['played']}, best {r['best']}: loss {float(r['loss']):.2f}"
            )
    return "\n".join(lines)
