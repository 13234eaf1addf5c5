"""Splitting the work into chunks of about equal time.

The cost of a search grows about geometrically with its depth, and a search
never goes deeper than the empty squares left, so a position's weight is
GROWTH ** min(depth, empties): late positions are cheap. Chunks are runs of
consecutive items of about equal weight: consecutive, so that merging the
chunks' tables in chunk order is merging the items' tables in item order,
whatever the number of chunks. Chunks are handed out heaviest first, which
keeps the end of a run from waiting on one big chunk.
"""

from __future__ import annotations

import bisect
import itertools
from collections.abc import Sequence

from flipcore.game.position import Position, empties
from flipcore.formats.collection import GameRecord

# Effective branching factor of the search per ply of depth (measured: the
# time per depth grows about threefold in the middle game).
GROWTH = 3.0

# With a time budget every search costs about the budget.
_TIMED = 1.0


def weight(empties: int, depth: int | None) -> float:
    if depth is None:
        return _TIMED
    return GROWTH ** min(depth, empties)


def position_weight(position: Position, depth: int | None) -> float:
    return weight(empties(position), depth)


def game_weight(game: GameRecord, depth: int | None) -> float:
    """The weight of analysing every position of the game: the root search
    and the played move's search, one ply shallower. Before move i (from 0)
    60 - i squares are empty, passes or not, so no replay is needed."""
    return sum(weight(60 - i, depth) * (1.0 + 1.0 / GROWTH) for i in range(len(game.moves)))


def chunk_count(items: int, workers: int, per_worker: int = 16) -> int:
    """Several chunks per worker, so that the last chunks, whose times the
    weights only estimate, leave the others idle only briefly at the end
    (a worker waits about half a chunk there: with 4 chunks a worker, 8
    workers spent 12 % of their time waiting, with 16 about 3 %), and a
    resumed run loses little work."""
    return max(1, min(items, workers * per_worker))


def split(weights: Sequence[float], chunks: int) -> list[range]:
    """Consecutive runs of items of about equal weight: the k-th cut falls
    where the running total comes closest to k * total / chunks. No chunk is
    empty; an item heavier than a share may leave fewer chunks."""
    n = len(weights)
    chunks = max(1, min(chunks, n))
    prefix = list(itertools.accumulate(weights, initial=0.0))
    share = prefix[-1] / chunks
    cuts = [0]
    for k in range(1, chunks):
        target = k * share
        j = bisect.bisect_left(prefix, target)
        if j > 0 and (j > n or target - prefix[j - 1] <= prefix[j] - target):
            j -= 1
        j = max(cuts[-1] + 1, min(j, n - (chunks - k)))
        cuts.append(j)
    cuts.append(n)
    return [range(a, b) for a, b in itertools.pairwise(cuts) if b > a]
