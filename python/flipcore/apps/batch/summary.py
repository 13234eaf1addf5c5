"""Summaries of an analysis: per game, per player, and the worst moves.

A move's loss is how much worse it is than the best move, seen from the
player who made it; a blunder is a move losing at least the threshold.
Losses are on scales that never mix: heuristic values (the engine's units);
heuristic values of which one carries the module's line-end bonus (a line
where a side had no move, which the engine scores as the end of the game:
such a loss is some hundred thousand units and would swamp any mean); and,
where both the best and the played move are proven, exact margins in discs.
Every tally is therefore kept per scale, `kind` "heuristic", "line-end" or
"exact", each with its blunder threshold (line-end losses are measured
against the heuristic one); a move whose two values share no scale is
counted as unrated.

The per-player and per-game tallies are flat tables (one row per player and
scale, one per game, side and scale), written beside the rows as CSV or
Parquet and held in the JSON summary as lists of the same rows.
"""

from __future__ import annotations

import heapq
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

Row = dict[str, Any]

KINDS = ("heuristic", "line-end", "exact")

TALLY_SCHEMA = {
    "kind": "str",
    "moves": "int",
    "total_loss": "float",
    "mean_loss": "float",
    "blunders": "int",
    "worst_loss": "float",
}
PLAYER_SCHEMA = {"player": "str", "games": "int", **TALLY_SCHEMA}
GAME_SCHEMA = {
    "game": "int",
    "source": "str",
    "number": "int",
    "year": "int",
    "tournament": "str",
    "black": "str",
    "white": "str",
    "result": "int",
    "theoretical": "int",
    "finished": "bool",
    "side": "str",
    "player": "str",
    **TALLY_SCHEMA,
}
_GAME_COLUMNS = ("game", "source", "number", "year", "tournament", "black", "white", "result", "theoretical", "finished")


def kind_of(row: Row) -> str | None:
    """The scale of a row's loss, None when it has none."""
    if row["loss"] is None:
        return None
    if row["exact"]:
        return "exact"
    return "line-end" if row["line_end"] else "heuristic"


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

    def as_row(self, kind: str) -> Row:
        mean = self.total_loss / self.moves if self.moves else 0.0
        return {
            "kind": kind,
            "moves": self.moves,
            "total_loss": self.total_loss,
            "mean_loss": mean,
            "blunders": self.blunders,
            "worst_loss": self.worst_loss,
        }


def player_name(row: Row) -> str:
    return (row["black"] if row["mover"] == "X" else row["white"]) or f"({row['mover']})"


class Summary:
    """Tallies rows as they pass, so a collection of any size is summarised
    without holding its rows: per game, per player, and the `worst` largest
    losses of each scale."""

    def __init__(self, blunder: float, blunder_discs: float = 4.0, worst: int = 10) -> None:
        self.thresholds = {"heuristic": blunder, "line-end": blunder, "exact": blunder_discs}
        self.worst = worst
        self.rows = 0
        self.unrated = 0
        self._games: dict[int, Row] = {}
        self._game_tallies: dict[tuple[int, str, str], Tally] = {}
        self._players: dict[tuple[str, str], Tally] = {}
        self._player_games: dict[str, set[int]] = {}
        # Min-heaps of the largest losses, per scale.
        self._worst: dict[str, list[tuple[float, int, int, Row]]] = {k: [] for k in KINDS}

    def add(self, row: Row) -> None:
        self.rows += 1
        if row["game"] not in self._games:
            self._games[row["game"]] = {k: row[k] for k in _GAME_COLUMNS}
        name = player_name(row)
        self._player_games.setdefault(name, set()).add(row["game"])
        kind = kind_of(row)
        if kind is None:
            self.unrated += 1
            return
        loss = float(row["loss"])
        threshold = self.thresholds[kind]
        self._game_tallies.setdefault((row["game"], row["mover"], kind), Tally()).add(loss, threshold)
        self._players.setdefault((name, kind), Tally()).add(loss, threshold)
        if loss > 0:
            # Equal losses: the earlier move ranks higher (its negated place is larger).
            heap = self._worst[kind]
            entry = (loss, -row["game"], -row["ply"], row)
            if len(heap) < self.worst:
                heapq.heappush(heap, entry)
            elif entry[:3] > heap[0][:3]:
                heapq.heapreplace(heap, entry)

    def player_rows(self) -> list[Row]:
        return [
            {"player": name, "games": len(self._player_games[name]), **tally.as_row(kind)}
            for (name, kind), tally in sorted(self._players.items(), key=lambda e: (e[0][0], KINDS.index(e[0][1])))
        ]

    def game_rows(self) -> list[Row]:
        out = []
        for (game, side, kind), tally in sorted(
            self._game_tallies.items(), key=lambda e: (e[0][0], e[0][1] != "X", KINDS.index(e[0][2]))
        ):
            info = self._games[game]
            player = (info["black"] if side == "X" else info["white"]) or f"({side})"
            out.append({**info, "side": side, "player": player, **tally.as_row(kind)})
        return out

    def result(self) -> dict[str, Any]:
        worst = {
            kind: [dict(e[3]) for e in sorted(heap, key=lambda e: e[:3], reverse=True)]
            for kind, heap in self._worst.items()
        }
        return {
            "blunder_threshold": dict(self.thresholds),
            "rows": self.rows,
            "unrated_moves": self.unrated,
            "players": self.player_rows(),
            "games": self.game_rows(),
            "worst_moves": worst,
        }


def summarise(rows: Iterable[Row], blunder: float, blunder_discs: float = 4.0, worst: int = 10) -> dict[str, Any]:
    summary = Summary(blunder, blunder_discs, worst)
    for row in rows:
        summary.add(row)
    return summary.result()


def format_summary(summary: dict[str, Any]) -> str:
    lines = [f"{'player':<20} {'scale':<9} {'games':>5} {'moves':>6} {'mean loss':>10} {'blunders':>8}"]
    for t in summary["players"]:
        lines.append(
            f"{t['player']:<20} {t['kind']:<9} {t['games']:>5} {t['moves']:>6} {t['mean_loss']:>10.2f} {t['blunders']:>8}"
        )
    for kind, rows in summary["worst_moves"].items():
        if rows:
            unit = " discs" if kind == "exact" else ""
            lines.append(f"worst moves ({kind}):")
            for r in rows:
                lines.append(
                    f"  game {r['game']} ({r['source']} #{r['number']}) ply {r['ply']} {r['mover']} "
                    f"played {r['played']}, best {' '.join(r['best'])}: loss {float(r['loss']):.2f}{unit}"
                )
    return "\n".join(lines)
