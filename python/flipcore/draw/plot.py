"""The evaluation graph of a game as an image file (SVG or PNG, by suffix).

`game_values` asks an engine for the value of every position of a game, ply
by ply, from side 1's view; `write_evaluation_graph` draws them with
matplotlib's Agg canvas (no display needed, no global pyplot state).
Proven results (a decided game, far outside the heuristic range) would
flatten everything else, so they are drawn at the edge of the plot, marked.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import Protocol

from flipcore.game.position import Position
from flipcore.game.record import Game
from flipcore.game.rules import is_game_over
from flipcore.draw.graph_scale import graph_scale, plotted
from flipcore.draw.words import short_evaluation
from flipcore.game.result import result_of
from flipcore.game.value_scale import Evaluation

SUFFIXES = (".svg", ".png")


class _Valued(Protocol):
    @property
    def evaluation(self) -> Evaluation: ...


class ValueSource(Protocol):
    """What `game_values` needs of an engine: `Engine` and `WorkerEngine` both fit."""

    def best_moves(
        self, position: Position, depth: int | None = ..., seconds: float | None = ...
    ) -> _Valued: ...


def game_values(
    engine: ValueSource, game: Game, depth: int | None = None, seconds: float | None = None
) -> list[Evaluation]:
    """The evaluation of each position of `game` (`game.positions[i]`, after i
    plies), side 1's view: the engine's answer, or the result of a finished game."""
    values = []
    for position in game.positions:
        if is_game_over(position):
            values.append(Evaluation(exact=result_of(position).margin))
        else:
            values.append(engine.best_moves(position, depth=depth, seconds=seconds).evaluation)
    return values


def check_plot_path(path: Path) -> None:
    """ValueError unless `path` ends in a suffix the graph can be written as."""
    if path.suffix.lower() not in SUFFIXES:
        raise ValueError(
            f"{path}: the graph is written as .svg or .png, not {path.suffix or 'no suffix'!r}"
        )


def write_evaluation_graph(
    values: Sequence[Evaluation], path: Path, *, title: str | None = None
) -> None:
    """Draws `values` (one per ply, side 1's view) into `path` (.svg or .png)."""
    check_plot_path(path)
    if not values:
        raise ValueError("a graph needs at least one value")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    scale = graph_scale(values)
    plies = list(range(len(values)))
    shown = [plotted(v, scale) for v in values]

    figure = Figure(figsize=(8, 3), dpi=100)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.axhline(0, color="#777777", linewidth=1)
    axes.axhspan(0, scale, color="#e9ece9", zorder=0)
    axes.plot(plies, shown, color="#2f6db5", linewidth=2, marker="o", markersize=3)
    for ply, value in enumerate(values):
        if value.exact is not None:
            diff = value.exact
            label = short_evaluation(value)
            axes.plot([ply], [shown[ply]], marker="o", color="#b5382f", markersize=5)
            if ply == len(values) - 1 or not values[ply + 1].is_exact:
                axes.annotate(
                    label,
                    (ply, shown[ply]),
                    textcoords="offset points",
                    xytext=(0, -12 if diff > 0 else 6),
                    ha="center",
                    fontsize=8,
                    color="#b5382f",
                )
    axes.set_xlim(0, max(1, len(values) - 1))
    axes.set_ylim(-scale, scale)
    axes.set_xlabel("ply")
    axes.set_ylabel("value (X's view)")
    if title:
        axes.set_title(title)
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, format=path.suffix.lower().lstrip("."))
