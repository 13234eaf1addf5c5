"""Iterative deepening: depth 1, 2, ... up to a depth or within a time budget.

Both engines drive the same generator, `deepen`, which yields the honest
answer of each completed depth and goes on only when asked for the next one.
What differs is who stops it:

- the in-process `Engine` cannot interrupt a module call, so before each depth
  it predicts that depth's time from the last ones (`predict_next`) and stops
  when the prediction overruns the budget;
- the worker lets it run and interrupts the module call at the deadline; the
  interruption ends the generator and the last yielded answer stands.

Shallower depths cost little and change nothing in the deepest answer: a
position always lies at the same ply below the root, so the entries a
shallower pass stores are shallower than anything a deeper pass asks for.
"""

from __future__ import annotations

import time
from collections.abc import Iterator
from dataclasses import replace

from flipcore.game.position import Position, empties
from flipcore.engine.limits import MAX_DEPTH
from flipcore.engine.search.answers import SearchResult
from flipcore.engine.search.honest import Context, answer

# The prediction multiplies the last depth's time by the growth of the last
# two; tiny timings are noise, so the growth is kept within these bounds.
MIN_GROWTH = 1.5
MAX_GROWTH = 30.0


def deepest_useful(position: Position) -> int:
    """The deepest search that can differ from a shallower one: one ply per
    empty square (at least 1, so a full board is still answered)."""
    return max(1, min(MAX_DEPTH, empties(position)))


def deepen(
    position: Position, last_depth: int, context: Context, *, verify_every_depth: bool = True
) -> Iterator[SearchResult]:
    """The answers of depths 1..`last_depth` in turn (of depth 0 alone when
    that is the last), each with `seconds` counted from the start.

    Ties are verified at every depth, or with `verify_every_depth=False` only
    at `last_depth` (enough when the budget is a depth). An interruption from
    `context.interruptions` during a root search ends the generator; during
    the ties or the variation it ends it after that depth's answer.
    """
    began = time.perf_counter()
    # Depth 0 only evaluates: its one answer is the static evaluation.
    for depth in range(1, last_depth + 1) if last_depth > 0 else [0]:
        verify = verify_every_depth or depth == last_depth
        try:
            step = answer(position, depth, context, verify_ties=verify)
        except context.interruptions:
            return
        yield replace(step.result, seconds=time.perf_counter() - began)
        if step.cut_short or step.result.game_over or step.result.exact is not None:
            return  # nothing deeper can change a finished or solved answer


def predict_next(times: list[float]) -> float:
    """The predicted time of the next depth from the times of those so far:
    the last time multiplied by the growth between the last two."""
    last = times[-1]
    if len(times) < 2 or times[-2] <= 0:
        return last * MAX_GROWTH
    growth = min(MAX_GROWTH, max(MIN_GROWTH, last / times[-2]))
    return last * growth


def within_budget(position: Position, seconds: float, context: Context) -> SearchResult:
    """The deepest answer whose depth is predicted to fit in `seconds`.

    Depth 1 is always searched; each further depth only when the time spent
    plus its predicted time stays within the budget. The prediction is only
    a prediction: a depth can take longer than its forecast.
    """
    began = time.perf_counter()
    times: list[float] = []
    deepest: SearchResult | None = None
    finished = began
    for completed in deepen(position, deepest_useful(position), context):
        deepest = completed
        now = time.perf_counter()
        times.append(now - finished)
        finished = now
        if now - began + predict_next(times) > seconds:
            break
    assert deepest is not None, "depth 1 is never interrupted without interruptions"
    return deepest
