"""Searching on a worker: judging the moves of games, one table per process
reset for each unit of work.

A move is judged against every move of exactly the best value at the
budget's depth (each legal move's value is its child's full-window search
one ply shallower, or the solver's exact result), so a move is called best
exactly when its loss is 0, and no loss is negative. At a fixed depth the
answer layer gets those values with as few searches as give them
(`judge_game`); at a time budget every legal move is searched. Values are
compared on one scale only: exact margins when both are proven, else the
heuristic values.

`_flipcore` keeps one key set and one table per process, and `init` adds a
file's entries to what the table holds. To start from an empty table under
given keys, the table is first emptied by an `init` that cannot load (the
engine then draws fresh keys and clears the table) and the keys are then
loaded from a header-only file. The first reset of a workspace is checked by
saving the table and comparing its header with the keys file, since `init`
reports nothing.
"""

from __future__ import annotations

import os
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any


from flipcore import native
from flipcore.aidata import layout
from flipcore.engine.search import Context, each_move_value, module_search, within_budget
from flipcore.engine.search.judgement import Judgement, OpeningJudgements, judge_game, judgement_of_values
from flipcore.game.notation import square_name
from flipcore.game.position import Position, empties
from flipcore.game.record import Game
from flipcore.game.rules import is_game_over
from flipcore.game.value_scale import carries_terminal_bonus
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
        self._checked = False

    def path(self, name: str) -> str:
        return os.path.join(self._dir.name, name)

    def reset(self) -> None:
        """An empty table under the keys."""
        native.empty_table()
        native.load(os.fsencode(self.keys_path))
        if self._checked:
            return
        # Checked once: it is the same file in the same process each time,
        # and the probe's save (about half a millisecond) would be paid by
        # every game of the chunk.
        probe = self.path("probe.bin")
        native.save(os.fsencode(probe))
        with open(probe, "rb") as f:
            if f.read() != self.keys:
                raise RuntimeError("the engine did not take the keys file")
        self._checked = True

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


def _comparable(judgement: Judgement) -> tuple[float, float, bool] | None:
    """The best and the played value on one scale: exact margins when both
    are proven, else the heuristic values; None when they share no scale."""
    best, played = judgement.value, judgement.played
    if best.exact is not None and played.exact is not None:
        return float(best.exact), float(played.exact), True
    if best.heuristic is None or played.heuristic is None:
        return None
    return best.heuristic, played.heuristic, False


def judged_columns(judgement: Judgement, to_move: int, depth: int) -> dict[str, Any]:
    """A judgement's columns: the best moves, the best and the played value,
    the played move's loss for the mover and the depth searched."""
    scale = _comparable(judgement)
    sign = 1.0 if to_move == 1 else -1.0
    if scale is None:
        value = played_value = loss = None
        exact = False
    else:
        value, played_value, exact = scale
        loss = sign * (value - played_value) + 0.0  # + 0.0: no -0.0 for O's best moves
    line_end = not exact and any(v is not None and carries_terminal_bonus(v) for v in (value, played_value))
    return {
        "best": [square_name(m) for m in judgement.best],
        "value": value,
        "played_value": played_value,
        "loss": loss,
        "exact": exact,
        "line_end": line_end,
        "depth": depth,
    }


def judged_moves(
    game: Game,
    budget: Budget,
    openings: OpeningJudgements | None = None,
    empty_table: Callable[[], None] | None = None,
) -> Iterator[tuple[Judgement, int]]:
    """Each move's judgement and the depth searched, in game order. At a
    fixed depth the answer layer judges the game with the fewest searches
    that give its values (`empty_table` as for `judge_game`); at a time
    budget each position gets the deepest depth that fits, and every legal
    move's value at that depth."""
    if budget.depth is not None:
        for judgement in judge_game(
            game, budget.depth, budget.exact_empties, openings=openings, empty_table=empty_table
        ):
            yield judgement, budget.depth
        return
    for position, move in zip(game.positions, game.moves):
        context = Context(module_search, exact_empties=budget.exact_empties)
        depth = searched_depth(position, budget, context)
        values = list(each_move_value(position, depth, context.search, budget.exact_empties))
        yield judgement_of_values(values, move, position.to_move), depth


def analyse_game(
    game: GameRecord,
    budget: Budget,
    number: int = 1,
    progress: Callable[[int], None] | None = None,
    openings: OpeningJudgements | None = None,
    empty_table: Callable[[], None] | None = None,
) -> list[dict[str, Any]]:
    """One row per move of the game, in game order: the game's columns, then
    the judgement of the move: every move of exactly the best value at the
    budget's depth (each legal move's value from its own full-window search
    one ply shallower, or the solver's exact result), the best value, the
    played move's value and its loss for the mover (see judged_columns);
    `number` is the game's number in its collection; `progress` is called
    with 1 for each move judged; `openings` and `empty_table` as for
    `judge_game`."""
    replayed = game.replay()
    finished = is_game_over(replayed.position)
    # A finished game's result is what its moves reach; else what the source records.
    columns = {
        "game": number,
        "source": game.source,
        "number": game.number,
        "year": game.year,
        "tournament": game.tournament,
        "black": game.black,
        "white": game.white,
        "result": replayed_margin(replayed) if finished else game.result,
        "theoretical": game.theoretical,
        "finished": finished,
    }
    rows = []
    judged = judged_moves(replayed, budget, openings, empty_table)
    for ply, (position, move, (judgement, depth)) in enumerate(
        zip(replayed.positions, replayed.moves, judged), start=1
    ):
        rows.append(
            {
                **columns,
                "ply": ply,
                "mover": "X" if position.to_move == 1 else "O",
                "empties": empties(position),
                "played": square_name(move),
                **judged_columns(judgement, position.to_move, depth),
            }
        )
        if progress:
            progress(1)
    return rows


# The opening judgements this process made, kept from chunk to chunk: one
# set, for the depth and solver reach of the last chunk that used it.
_OPENINGS: dict[tuple[int, int], OpeningJudgements] = {}


def _openings(budget: Budget) -> OpeningJudgements | None:
    if budget.depth is None:
        return None
    reach = (budget.depth, budget.exact_empties)
    if reach not in _OPENINGS:
        _OPENINGS.clear()
        _OPENINGS[reach] = OpeningJudgements(*reach)
    return _OPENINGS[reach]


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
        # A chunk whose tables are saved searches every game in full: its part
        # must not depend on what the process judged before.
        openings = None if job.save_table else _openings(job.budget)
        # A table not saved may be emptied before each position: its searches
        # run faster in a small table.
        empty_table = None if job.save_table else work.reset
        try:
            tables: list[str] = []
            for i, game in enumerate(job.games):
                work.reset()
                outcome.rows.extend(
                    analyse_game(game, job.budget, job.first_game + i, progress, openings, empty_table)
                )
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
