"""Where an evaluation sits on a graph of a game, shared by the SVG graph and
the plotted one: heuristic values on a linear scale that fits the largest of
them, exact results at the edge of the plot (a proven win is off any
heuristic scale, and its margin is written beside it)."""

from __future__ import annotations

from collections.abc import Iterable

from flipcore.game.value_scale import Evaluation

# The scale never shrinks below this many units, so that a quiet game is not
# blown up to fill the plot.
MINIMUM_SCALE = 10.0
ROOM = 1.15


def graph_scale(evaluations: Iterable[Evaluation | None]) -> float:
    """Half the plot's height in value units: the largest heuristic value
    with some room, at least MINIMUM_SCALE; exact results do not stretch it."""
    heuristic = [abs(e.heuristic) for e in evaluations if e is not None and e.exact is None and e.heuristic is not None]
    return max(MINIMUM_SCALE, max(heuristic, default=0.0) * ROOM)


def plotted(evaluation: Evaluation, scale: float) -> float:
    """The height of a point in value units, within -scale..+scale: exact wins
    at the edge, a proven draw on the axis, heuristic values clipped."""
    if evaluation.exact is not None:
        return scale if evaluation.exact > 0 else -scale if evaluation.exact < 0 else 0.0
    assert evaluation.heuristic is not None
    return max(-scale, min(scale, evaluation.heuristic))
