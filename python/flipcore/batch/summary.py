"""Summaries of an analysis: per game, per player, and the worst moves.

A move's loss is how much worse it is than the best move, seen from the
player who made it; a blunder is a move losing at least the threshold.
"""

from __future__ import annotations

from collections.abc import Sequence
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


def summarise(rows: Sequence[Row], blunder: float, worst: int = 10) -> dict[str, Any]:
    games: dict[int, dict[str, Any]] = {}
    players: dict[str, PlayerTally] = {}
    for row in rows:
        game = games.setdefault(
            row["game"],
            {
                "game": row["game"],
                "source": row["source"],
                "number": row["number"],
                "black": row["black"],
                "white": row["white"],
                "X": Tally(),
                "O": Tally(),
            },
        )
        loss = float(row["loss"])
        game[row["mover"]].add(loss, blunder)
        name = (row["black"] if row["mover"] == "X" else row["white"]) or f"({row['mover']})"
        player = players.setdefault(name, PlayerTally())
        player.add(loss, blunder)
        player.games.add(row["game"])
    ranked = sorted(rows, key=lambda r: (-float(r["loss"]), r["game"], r["ply"]))
    return {
        "blunder_threshold": blunder,
        "games": [{**g, "X": g["X"].as_dict(), "O": g["O"].as_dict()} for g in games.values()],
        "players": {name: t.as_dict() for name, t in sorted(players.items())},
        "worst_moves": [dict(r) for r in ranked[:worst] if float(r["loss"]) > 0],
    }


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
