"""A page's session: its game, its settings and its searches.

Each websocket connection is one session; nothing names a session from the
outside, so a page can only ever reach its own game. A message changes the
game (or is refused with an error and changes nothing), then the session
decides what the engine should do: move when it is the engine's turn at the
end of the line, and evaluate, in the background, each position of the line
whose value the graph still lacks. Results that arrive after the game has
moved on are used only where they still apply (a value belongs to its
position; a move only to the position it was searched for).

Everything the page shows comes from `state()`, including the board and the
graph as SVG drawn by `flipcore.draw.svg`, so the page and the package draw boards
one way.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from typing import Any

from flipcore.draw import svg
from flipcore.engine.search import MoveValue, SearchResult
from flipcore.game.notation import square_name
from flipcore.game.position import Move, Position, disc_counts
from flipcore.game.rules import is_game_over, legal_moves
from flipcore.draw.words import describe_advantage, describe_result
from flipcore.engine.search.move_values import equal_best
from flipcore.game.result import result_of
from flipcore.game.value_scale import Evaluation, without_terminal_bonus
from flipcore.engine.worker import Progress
from flipcore.apps.web.game_line import GameError, GameLine, load_line
from flipcore.apps.web.messages import (
    Cancel,
    GetState,
    Go,
    Hint,
    Jump,
    PageLimits,
    Load,
    Message,
    NewGame,
    PlayMove,
    Redo,
    Settings,
    Undo,
)
from flipcore.apps.web.searches import PageJob, Outcome, Purpose, SearchQueue

Send = Callable[[dict[str, Any]], None]

# The graph's background evaluations search no deeper than this: a graph of a
# whole game at the depth of a long think would keep the engine busy for hours.
GRAPH_DEPTH = 10
# A page keeps the values of at most this many positions (for its graph,
# across undo, redo and new games).
KEPT_VALUES = 250
# A background evaluation that failed is tried this many times in all.
FAILED_TRIES = 2
# The heuristic value at which the page's advantage bar is three quarters full.
BAR_UNITS = 1000.0


class Session:
    def __init__(
        self,
        queue: SearchQueue,
        send: Send,
        limits: PageLimits,
        *,
        send_state: Callable[[], None] | None = None,
    ) -> None:
        self.queue = queue
        self.send = send
        self._send_state = send_state
        self.limits = limits
        self.line = GameLine()
        self.settings = Settings(depth=min(Settings.depth, limits.max_depth))
        self.jobs: dict[Purpose, PageJob] = {}
        self.hint: tuple[Position, list[MoveValue]] | None = None
        self.stopped = False  # the engine was told to stop; it waits for "go"
        self.forced: PageJob | None = None  # the move search asked for by "go"
        # Positions whose evaluation failed, with how often: tried again up
        # to FAILED_TRIES times, and afresh once a restarted engine is back.
        self.failed: dict[Position, int] = {}
        self.notice: str | None = queue.notice  # what the engine is going through, for the page
        self.clock = GameClock()
        self.received = 0  # messages from the page so far: states say which they follow
        self.closed = False
        queue.owners.add(self)

    # ------------------------------------------------------------ messages

    def handle(self, message: Message) -> None:
        """Applies `message`; GameError (nothing changed) when it is refused."""
        match message:
            case GetState():
                self.send_state()
                return
            case Hint():
                self._request_hint()
                self.send_state()
                return
            case Cancel():
                self._cancel_thinking()
                return
            case Settings():
                # A stopped engine stays stopped: new settings are not a "go".
                self.settings = message
                self._after_change()
                return
            case NewGame():
                self.line = GameLine(values=self.line.values)
                self.clock = GameClock()
            case PlayMove(square):
                self._play(square)
            case Undo():
                self._step(-1)
            case Redo():
                self._step(+1)
            case Jump(ply):
                self.line.jump(ply)
            case Go():
                self._go()
            case Load(text, record, ply):
                loaded = load_line(text, record, ply)
                loaded.values = self.line.values
                self.line = loaded
                self.clock = GameClock()
        if not isinstance(message, Go):
            self.stopped = False
        self._after_change()

    def close(self) -> None:
        """The page went away: its searches stop and no new ones start."""
        self.closed = True
        self.queue.owners.discard(self)
        self.queue.cancel_all(self)

    def engine_notice(self, text: str | None, restarted: bool) -> None:
        """The queue's news of the engine: `text` while it restarts, None
        once it is back (`restarted`), when failed points are tried again."""
        self.notice = text
        if restarted:
            self.failed.clear()
            self._schedule()
        self.send({"kind": "engine", "text": text})
        self.send_state()

    def _play(self, square: Move) -> None:
        engine = self._engine_side()
        if engine is not None and self.line.position.to_move == engine and "move" in self.jobs:
            raise GameError("the engine is thinking about its move")
        self.line.play(square)

    def _step(self, direction: int) -> None:
        """Undo or redo one ply, and past the engine's plies so that the human
        is to move again (one ply at a time when the human plays both sides)."""
        line = self.line
        target = line.cursor + direction
        if not 0 <= target <= len(line.moves):
            raise GameError("nothing to undo" if direction < 0 else "nothing to redo")
        engine = self._engine_side()
        while (
            engine is not None
            and 0 < target < len(line.moves)
            and line.positions[target].to_move == engine
        ):
            target += direction
        line.jump(target)

    def _go(self) -> None:
        position = self.line.position
        if is_game_over(position):
            raise GameError("the game is over")
        if "move" in self.jobs:
            raise GameError("the engine is already thinking about a move")
        self.stopped = False
        self.forced = self._submit("move", position)

    def _request_hint(self) -> None:
        position = self.line.position
        if is_game_over(position):
            raise GameError("the game is over: there is nothing to hint")
        if "hint" in self.jobs:
            self.queue.cancel(self.jobs.pop("hint"))
        self._submit("hint", position)

    def _cancel_thinking(self) -> None:
        if "move" not in self.jobs and "hint" not in self.jobs:
            raise GameError("the engine is not thinking")
        for purpose in ("move", "hint"):
            if purpose in self.jobs:
                self.queue.cancel(self.jobs[purpose])
        self.stopped = True

    # --------------------------------------------------------- engine work

    def _engine_side(self) -> int | None:
        return {"X": 2, "O": 1, "both": None}[self.settings.human]

    def _after_change(self) -> None:
        self.clock.follow(self._clock_side())
        self._drop_stale_jobs()
        self._schedule()
        self.send_state()

    def _drop_stale_jobs(self) -> None:
        position = self.line.position
        move = self.jobs.get("move")
        if move is not None and (
            move.position != position or (move is not self.forced and not self._engine_may_move())
        ):
            self.queue.cancel(move)
        hint = self.jobs.get("hint")
        if hint is not None and hint.position != position:
            self.queue.cancel(hint)

    def _engine_may_move(self) -> bool:
        """Whether the engine should play now on its own: its turn, at the end
        of the line (not while the user looks back), not told to stop."""
        position = self.line.position
        engine = self._engine_side()
        if engine is None or self.stopped or not self.line.at_end or is_game_over(position):
            return False
        return position.to_move == engine

    def _schedule(self) -> None:
        if self.closed:
            return
        if "move" not in self.jobs and self._engine_may_move():
            self._submit("move", self.line.position)
        if "eval" not in self.jobs:
            missing = self._next_unvalued()
            if missing is not None:
                self._submit("eval", missing)

    def _next_unvalued(self) -> Position | None:
        skip = {job.position for job in self.jobs.values()}
        for position in self.line.positions:
            if (
                self.line.value_of(position) is None
                and position not in skip
                and self.failed.get(position, 0) < FAILED_TRIES
            ):
                return position
        return None

    def _submit(self, purpose: Purpose, position: Position) -> PageJob:
        settings = self.settings
        seconds = settings.seconds if purpose == "move" else None
        depth = min(settings.depth, GRAPH_DEPTH) if purpose == "eval" else settings.depth
        job = PageJob(self, purpose, position, depth, seconds)
        self.jobs[purpose] = job
        self.queue.submit(job)
        if purpose != "eval":
            self.send({"kind": "search", "event": "queued", "purpose": purpose, "job": job.id})
        return job

    # ------------------------------------------------- the queue's reports

    def job_started(self, job: PageJob) -> None:
        if job.purpose != "eval":
            self.send({"kind": "search", "event": "started", "purpose": job.purpose, "job": job.id})

    def job_progress(self, job: PageJob, progress: Progress) -> None:
        if job.purpose != "eval":
            self.send(
                {"kind": "progress", "purpose": job.purpose, "job": job.id, **_progress(progress, self._view(job.position))}
            )

    def job_finished(self, job: PageJob, result: Outcome, error: str | None) -> None:
        if self.jobs.get(job.purpose) is job:
            del self.jobs[job.purpose]
        report: dict[str, Any] = {"kind": "search", "purpose": job.purpose, "job": job.id}
        if error is not None:
            self.failed[job.position] = self.failed.get(job.position, 0) + 1
            report.update(event="failed", message=error)
        elif isinstance(result, list):
            if job.position == self.line.position:
                self.hint = (job.position, result)
            report.update(event="done", timed_out=job.timed_out)
        elif result is not None:
            self.line.values.setdefault(job.position, result.evaluation)
            self.line.forget_values(KEPT_VALUES)
            report.update(event="done", timed_out=job.timed_out, **_result(result, self._view(job.position)))
            if job.purpose == "move":
                self._engine_moved(job, result)
        else:
            report.update(event="cancelled")
        if job.purpose != "eval":
            self.send(report)
        self.clock.follow(self._clock_side())
        self._schedule()
        self.send_state()

    def _engine_moved(self, job: PageJob, result: SearchResult) -> None:
        if self.forced is job:
            self.forced = None
        if result.best is not None and job.position == self.line.position:
            self.clock.follow(self._clock_side())
            self.line.play(result.best)

    def _clock_side(self) -> int | None:
        """The side whose clock runs: the side to move at the end of the line."""
        line = self.line
        if not line.at_end or is_game_over(line.position) or self.closed:
            return None
        return line.position.to_move

    # --------------------------------------------------------------- state

    def send_state(self) -> None:
        if self._send_state is not None:
            self._send_state()
        else:
            self.send(self.state())

    def _engine_to_move(self) -> bool:
        """Whether the side to move is the engine's and it is (about to be) thinking."""
        engine = self._engine_side()
        to_move = self.line.position.to_move
        return engine == to_move and ("move" in self.jobs or self._engine_may_move())

    def _view(self, position: Position) -> int:
        """The side values are said for: the side to move, or X."""
        return position.to_move if self.settings.view == "mover" else 1

    def state(self) -> dict[str, Any]:
        line, position = self.line, self.line.position
        hint = self.hint if self.hint is not None and self.hint[0] == position else None
        values = {entry.move: entry.evaluation for entry in hint[1]} if hint else None
        best = equal_best(hint[1], position.to_move) if hint else []
        ones, twos = disc_counts(position)
        over = line.is_over(position)
        known = line.value_line()
        passed = line.passed()
        legal = legal_moves(position)
        view = self._view(position)
        value = line.value_of(position)
        return {
            "kind": "state",
            "seq": self.received,
            "board_svg": svg.board(
                position,
                last_move=line.last_move(),
                flipped=line.flipped(),
                marks=() if self._engine_to_move() else legal,
                values=values,
                best=best,
                view=view,
            ),
            "graph_svg": svg.graph(known, current=line.cursor),
            "start": line.start_text(),
            "record": line.record(),
            "moves": move_list(line),
            "ply": line.cursor,
            "plies": len(line.moves),
            "to_move": None if over else position.to_move,
            "legal": [square_name(m) for m in legal],
            "last": square_name(m) if (m := line.last_move()) else None,
            "passed": None if passed is None else "XO"[passed - 1],
            "score": [ones, twos],
            "game_over": over,
            "result": describe_result(result_of(position)) if over else None,
            "value": None if value is None else _value(value, view),
            "hint": None
            if hint is None
            else [
                {
                    "square": square_name(e.move),
                    "value": e.value,
                    "exact": e.exact,
                    "text": describe_advantage(e.evaluation, view),
                }
                for e in hint[1]
            ],
            "view": "XO"[view - 1],
            "best": [square_name(m) for m in best],
            "values": [None if e is None else e.sort_key() for e in known],
            "settings": {
                "human": self.settings.human,
                "depth": self.settings.depth,
                "seconds": self.settings.seconds,
                "view": self.settings.view,
            },
            "thinking": sorted(p for p in self.jobs if p != "eval"),
            "stopped": self.stopped,
            "notice": self.notice,
            "clock": self.clock.reading(),
            "limits": {"max_depth": self.limits.max_depth, "max_seconds": self.limits.max_seconds},
            "can_undo": line.cursor > 0,
            "can_redo": not line.at_end,
        }


class GameClock:
    """The time each side has spent on its moves, at the end of the line: the
    side to move's clock runs while the page shows the end of the game."""

    def __init__(self) -> None:
        self.spent = {1: 0.0, 2: 0.0}
        self.side: int | None = None
        self.since = time.monotonic()

    def follow(self, side: int | None) -> None:
        """Books the time so far to the side whose clock ran, and runs `side`'s."""
        now = time.monotonic()
        if self.side is not None:
            self.spent[self.side] += now - self.since
        self.side, self.since = side, now

    def reading(self) -> dict[str, Any]:
        now = time.monotonic()
        spent = dict(self.spent)
        if self.side is not None:
            spent[self.side] += now - self.since
        return {"X": round(spent[1], 1), "O": round(spent[2], 1), "running": _letter(self.side)}


def move_list(line: GameLine) -> list[dict[str, Any]]:
    """The moves of the line, each with its ply, side and whether it lies
    past the position shown (`ahead`: reached by redo)."""
    return [
        {
            "ply": ply,
            "side": "XO"[line.positions[ply - 1].to_move - 1],
            "square": square_name(move),
            "ahead": ply > line.cursor,
        }
        for ply, move in enumerate(line.moves, start=1)
    ]


def _letter(side: int | None) -> str | None:
    return None if side is None else "XO"[side - 1]


def _value(evaluation: Evaluation, view: int) -> dict[str, Any]:
    """The shown position's value for the page: in words from `view`'s side,
    and as a number from -1 (O is winning) to +1 (X is) for the bar."""
    return {
        "text": describe_advantage(evaluation, view),
        "exact": evaluation.exact,
        "bar": advantage_bar(evaluation),
    }


def _pv(moves: Any) -> list[str]:
    return ["pass" if m is None else square_name(m) for m in moves]


def advantage_bar(evaluation: Evaluation) -> float:
    """-1..+1 from X's view: a proven result at its end (or the middle for a
    draw), a heuristic value on a curve that reaches 0.76 at BAR_UNITS."""
    if evaluation.exact is not None:
        return float((evaluation.exact > 0) - (evaluation.exact < 0))
    assert evaluation.heuristic is not None
    return round(math.tanh(without_terminal_bonus(evaluation.heuristic) / BAR_UNITS), 3)


def _progress(progress: Progress, view: int) -> dict[str, Any]:
    return {
        "depth": progress.depth,
        "value": progress.value,
        "value_text": describe_advantage(progress.evaluation, view),
        "best": None if progress.best is None else square_name(progress.best),
        "pv": _pv(progress.pv),
        "seconds": progress.seconds,
    }


def _result(result: SearchResult, view: int) -> dict[str, Any]:
    return {
        "depth": result.depth,
        "value": result.value,
        "value_text": describe_advantage(result.evaluation, view),
        "best": None if result.best is None else square_name(result.best),
        "ties": [square_name(m) for m in result.ties],
        "pv": _pv(result.pv),
        "seconds": result.seconds,
        "stored_depth": result.stored_depth,
    }
