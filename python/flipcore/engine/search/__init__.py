"""Searching with the module, shared by the in-process `Engine` and the worker.

- `answers`: what a search answers (`SearchResult`, `MoveValue`, `Progress`)
  and the value scale;
- `module_search`: the one call of the module, a full-window search;
- `honest`: one depth's answer: passes, finished games, verified ties and the
  principal variation;
- `deepening`: depth 1, 2, ... to a depth or a time budget;
- `values`: every legal move's value;
- `stored`: recognising answers that came from a deeper stored entry.
"""

from flipcore.engine.search.answers import (
    MoveValue,
    Progress,
    SearchResult,
)
from flipcore.engine.search.deepening import (
    deepen,
    deepest_useful,
    predict_next,
    within_budget,
)
from flipcore.engine.search.honest import Answer, Context, answer
from flipcore.engine.search.module_search import CheckedSearch, Raw, Searcher, module_search
from flipcore.engine.search.stored import StoredDepths
from flipcore.engine.search.move_values import best_first, each_move_value

__all__ = [
    "Answer",
    "CheckedSearch",
    "Context",
    "MoveValue",
    "Progress",
    "Raw",
    "SearchResult",
    "Searcher",
    "StoredDepths",
    "answer",
    "best_first",
    "deepen",
    "deepest_useful",
    "each_move_value",
    "module_search",
    "predict_next",
    "within_budget",
]
