"""Searching on a worker: judging the moves of games, one table per process
reset for each unit of work.

A move is judged by the answer layer's move values: after the root search
(which orders the table), every legal move's child is searched with the full
window one ply shallower. The best moves are those of exactly the best value
and the played move's value is its own entry among them, so a move is called
best exactly when its loss is 0, and no loss is negative. Values are
compared on one scale only: exact margins when both are proven, else the
heuristic values.

`_flipcore` keeps one key set and one table per process, and `init` adds a
file's entries to what the table holds. To start from an empty table under
given keys, the table is first emptied by an `init` that cannot load (the
engine then draws fresh keys and clears the table) and the keys are then
loaded from a header-only file. The reset is checked by saving the table and
comparing its header with the keys file, since `init` reports nothing.
"""

from __future__ import annotations

import os
import tempfile
import threading
import time
from collections.abc import Callable
from typing import Any


from flipcore import native
from flipcore.aidata import layout
from flipcore.engine.search import Context, MoveValue, best_first, each_move_value, module_search, within_budget
from flipcore.engine.search.move_values import equal_best
from flipcore.game.notation import square_name
from flipcore.game.position import Move, Position
from flipcore.game.rules import is_game_over
from flipcore.game.value_scale import Evaluation, carries_terminal_bonus
from flipcore.formats.collection import GameRecord, replayed_margin
from flipcore.apps.batch.jobs import Budget, Job, Outcome

# One search at a time per process: the table belongs to the process, and a
# Dask worker may run several tasks on threads of one process.
_TABLE = threading.Lock()
# Games' tables are folded into the chunk's part this many at a time, so a
# chunk of many games never keeps all their tables on disk at once.
_FOLD_EVERY = 16


class Workspace:
    """A scratch directory holding the keys file, and the table reset onto it."""

    def __init__(self, keys: bytes) -> None:
        if len(keys) != layout.HEADER_BYTES or layout.header_count(keys) != 0:
            raise ValueError("the keys must be a header-only AI data file")
        self._dir = tempfile.TemporaryDirectory(prefix="flipcore-batch-")
        self.keys = keys
        self.keys_path = os.path.join(self._dir.name, "keys.bin")
        with open(self.keys_path, "wb") as f:
            f.write(keys)

    def path(self, name: str) -> str:
        return os.path.join(self._dir.name, name)

    def reset(self) -> None:
        """An empty table under the keys."""
        native.empty_table()
        native.load(os.fsencode(self.keys_path))
        probe = self.path("probe.bin")
        native.save(os.fsencode(probe))
        with open(probe, "rb") as f:
            if f.read() != self.keys:
                raise RuntimeError("the engine did not take the keys file")

    def save(self, name: str) -> str:
        path = self.path(name)
        native.save(os.fsencode(path))
        return path

    def close(self) -> None:
        self._dir.cleanup()


def searched_depth(position: Position, budget: Budget, context: Context) -> int:
    """The depth the budget allows: the fixed depth (after the root search,
    which leaves the table ordered for the moves' searches), or the deepest
    depth that fits the time budget."""
    if budget.depth is not None:
        context.search(position, budget.depth)
        return budget.depth
    assert budget.seconds is not None
    return within_budget(position, budget.seconds, context).depth


def search_budget(position: Position, budget: Budget) -> int:
    """Searches `position` within the budget (for the book); the depth searched."""
    return searched_depth(position, budget, Context(module_search))


def _comparable(values: list[MoveValue], played: Evaluation, to_move: int) -> tuple[float, float, bool] | None:
    """The best and the played value on one scale: exact margins when both
    are proven, else the heuristic values (the best of them, so that no loss
    is negative); None when they share no scale."""
    best = best_first(values, to_move)[0].evaluation
    if best.exact is not None and played.exact is not None:
        return float(best.exact), float(played.exact), True
    heuristics = [v.evaluation.heuristic for v in values if v.evaluation.heuristic is not None]
    if played.heuristic is None or not heuristics:
        return None
    return (max(heuristics) if to_move == 1 else min(heuristics)), played.heuristic, False


def analyse_position(position: Position, move: Move, budget: Budget) -> dict[str, Any]:
    """The judgement of `move` at `position`: every legal move's value from
    its own full-window search one ply shallower than the budget's depth
    (the answer layer's move values), the best moves (exactly the best
    value), the played move's value and its loss for the mover."""
    context = Context(module_search, exact_empties=budget.exact_empties)
    depth = searched_depth(position, budget, context)
    values = list(each_move_value(position, depth, context.search, budget.exact_empties))
    best = equal_best(values, position.to_move)
    played = next(v for v in values if v.move == move)
    scale = _comparable(values, played.evaluation, position.to_move)
    sign = 1.0 if position.to_move == 1 else -1.0
    if scale is None:
        value = played_value = loss = None
        exact = False
    else:
        value, played_value, exact = scale
        loss = sign * (value - played_value) + 0.0  # + 0.0: no -0.0 for O's best moves
    line_end = not exact and any(v is not None and carries_terminal_bonus(v) for v in (value, played_value))
    return {
        "best": [square_name(m) for m in best],
        "value": value,
        "played_value": played_value,
        "loss": loss,
        "exact": exact,
        "line_end": line_end,
        "depth": depth,
    }


def analyse_game(
    game: GameRecord, budget: Budget, number: int = 1, progress: Callable[[int], None] | None = None
) -> list[dict[str, Any]]:
    """One row per move of the game, in game order: the game's columns, then
    the judgement of the move (see analyse_position); `number` is the game's
    number in its collection; `progress` is called with 1 for each move judged."""
    replayed = game.replay()
    finished = is_game_over(replayed.position)
    rows = []
    for ply, (position, move) in enumerate(zip(replayed.positions, replayed.moves), start=1):
        rows.append(
            {
                "game": number,
                "source": game.source,
                "number": game.number,
                "year": game.year,
                "tournament": game.tournament,
                "black": game.black,
                "white": game.white,
                # A finished game's result is what its moves reach; else what the source records.
                "result": replayed_margin(replayed) if finished else game.result,
                "theoretical": game.theoretical,
                "finished": finished,
                "ply": ply,
                "mover": "X" if position.to_move == 1 else "O",
                "empties": position.cells.count(0),
                "played": square_name(move),
                **analyse_position(position, move, budget),
            }
        )
        if progress:
            progress(1)
    return rows


def run_job(job: Job, part_path: str | None = None, progress: Callable[[int], None] | None = None) -> Outcome:
    """Runs one chunk in this process. The table part is written to
    `part_path` when given, else returned as bytes.

    Each game is analysed from an empty table, its positions in order, so its
    rows never depend on the other games of the chunk; the chunk's part is
    the merge of the games' tables in game order. Book positions share one
    table, searched in the chunk's order.
    """
    began, began_cpu = time.perf_counter(), time.process_time()
    outcome = Outcome(job.index)
    with _TABLE:
        work = Workspace(job.keys)
        try:
            tables: list[str] = []
            for i, game in enumerate(job.games):
                work.reset()
                outcome.rows.extend(analyse_game(game, job.budget, job.first_game + i, progress))
                if job.save_table:
                    tables.append(work.save(f"game-{i}.bin"))
                    if len(tables) > _FOLD_EVERY:
                        tables = [_combine(work, tables, work.path(f"fold-{i}.bin"))]
            if job.positions:
                work.reset()
                for position in job.positions:
                    search_budget(position, job.budget)
                    if progress:
                        progress(1)
                tables.append(work.save("book.bin"))
            if job.save_table:
                outcome.part_path = _combine(work, tables, part_path)
                if part_path is None:
                    with open(outcome.part_path, "rb") as f:
                        outcome.part = f.read()
                    outcome.part_path = None
        finally:
            work.close()
    outcome.searches = job.size
    outcome.seconds = time.perf_counter() - began
    outcome.cpu_seconds = time.process_time() - began_cpu
    return outcome


def _combine(work: Workspace, tables: list[str], destination: str | None) -> str:
    """One AI data file holding `tables` merged in order, at `destination`
    (or in the workspace); the keys file alone when there are none. The
    tables are removed: the merge rule is associative, so folding the games'
    tables a few at a time gives the same part as merging them all at once."""
    from flipcore.aidata import merge

    target = destination or work.path("part.bin")
    if len(tables) == 1:
        tmp = target + ".tmp"
        with open(tables[0], "rb") as src, open(tmp, "wb") as dst:
            dst.write(src.read())
            dst.flush()
            os.fsync(dst.fileno())
        os.replace(tmp, target)
    else:
        merge([work.keys_path, *tables], target)
    for table in tables:
        if table != target:
            os.unlink(table)
    return target
