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

from collections.abc import Callable
from typing import Any

from flipcore.draw import svg
from flipcore.engine.search import MoveValue, SearchResult
from flipcore.game.notation import square_name
from flipcore.game.position import Move, Position, disc_counts
from flipcore.game.rules import is_game_over, legal_moves
from flipcore.draw.words import describe_evaluation, describe_result
from flipcore.engine.search.move_values import equal_best
from flipcore.game.result import result_of
from flipcore.engine.worker import Progress
from flipcore.apps.web.game_line import GameError, GameLine, load_line
from flipcore.apps.web.messages import (
    Cancel,
    GetState,
    Go,
    Hint,
    Jump,
    Limits,
    Load,
    Message,
    NewGame,
    PlayMove,
    Redo,
    Settings,
    Undo,
)
from flipcore.apps.web.searches import Job, Outcome, Purpose, SearchQueue

Send = Callable[[dict[str, Any]], None]

# The graph's background evaluations search no deeper than this: a graph of a
# whole game at the depth of a long think would keep the engine busy for hours.
GRAPH_DEPTH = 10


class Session:
    def __init__(self, queue: SearchQueue, send: Send, limits: Limits) -> None:
        self.queue = queue
        self.send = send
        self.limits = limits
        self.line = GameLine()
        self.settings = Settings(depth=min(Settings.depth, limits.max_depth))
        self.jobs: dict[Purpose, Job] = {}
        self.hint: tuple[Position, list[MoveValue]] | None = None
        self.stopped = False  # the engine was told to stop; it waits for "go"
        self.forced: Job | None = None  # the move search asked for by "go"
        self.failed: set[Position] = set()  # positions whose search failed
        self.received = 0  # messages from the page so far: states say which they follow
        self.closed = False

    # ------------------------------------------------------------ messages

    def handle(self, message: Message) -> None:
        """Applies `message`; GameError (nothing changed) when it is refused."""
        match message:
            case GetState():
                self.send_state()
                return
            case Hint():
                self._request_hint()
                return
            case Cancel():
                self._cancel_thinking()
                return
            case NewGame():
                self.line = GameLine(values=self.line.values)
            case Settings():
                self.settings = message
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
        if not isinstance(message, Go):
            self.stopped = False
        self._after_change()

    def close(self) -> None:
        """The page went away: its searches stop and no new ones start."""
        self.closed = True
        self.queue.cancel_all(self)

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
        skip = {job.position for job in self.jobs.values()} | self.failed
        for position in self.line.positions:
            if self.line.value_of(position) is None and position not in skip:
                return position
        return None

    def _submit(self, purpose: Purpose, position: Position) -> Job:
        settings = self.settings
        seconds = settings.seconds if purpose == "move" else None
        depth = min(settings.depth, GRAPH_DEPTH) if purpose == "eval" else settings.depth
        job = Job(self, purpose, position, depth, seconds)
        self.jobs[purpose] = job
        self.queue.submit(job)
        if purpose != "eval":
            self.send({"kind": "search", "event": "queued", "purpose": purpose, "job": job.id})
        return job

    # ------------------------------------------------- the queue's reports

    def job_started(self, job: Job) -> None:
        if job.purpose != "eval":
            self.send({"kind": "search", "event": "started", "purpose": job.purpose, "job": job.id})

    def job_progress(self, job: Job, progress: Progress) -> None:
        if job.purpose != "eval":
            self.send(
                {"kind": "progress", "purpose": job.purpose, "job": job.id, **_progress(progress)}
            )

    def job_finished(self, job: Job, result: Outcome, error: str | None) -> None:
        if self.jobs.get(job.purpose) is job:
            del self.jobs[job.purpose]
        report: dict[str, Any] = {"kind": "search", "purpose": job.purpose, "job": job.id}
        if error is not None:
            self.failed.add(job.position)  # not tried again by the background evaluation
            report.update(event="failed", message=error)
        elif isinstance(result, list):
            if job.position == self.line.position:
                self.hint = (job.position, result)
            report.update(event="done")
        elif result is not None:
            self.line.values.setdefault(job.position, result.evaluation)
            report.update(event="done", **_result(result))
            if job.purpose == "move":
                self._engine_moved(job, result)
        else:
            report.update(event="cancelled")
        if job.purpose != "eval":
            self.send(report)
        self._schedule()
        self.send_state()

    def _engine_moved(self, job: Job, result: SearchResult) -> None:
        if self.forced is job:
            self.forced = None
        if result.best is not None and job.position == self.line.position:
            self.line.play(result.best)

    # --------------------------------------------------------------- state

    def send_state(self) -> None:
        self.send(self.state())

    def state(self) -> dict[str, Any]:
        line, position = self.line, self.line.position
        hint = self.hint if self.hint is not None and self.hint[0] == position else None
        values = {entry.move: entry.evaluation for entry in hint[1]} if hint else None
        best = equal_best(hint[1], position.to_move) if hint else []
        ones, twos = disc_counts(position)
        over = is_game_over(position)
        passed = line.passed()
        return {
            "kind": "state",
            "seq": self.received,
            "board_svg": svg.board(
                position,
                last_move=line.last_move(),
                flipped=line.flipped(),
                values=values,
                best=best,
            ),
            "graph_svg": svg.graph(line.value_line(), current=line.cursor),
            "start": line.start_text(),
            "record": line.record(),
            "ply": line.cursor,
            "plies": len(line.moves),
            "to_move": None if over else position.to_move,
            "legal": [square_name(m) for m in legal_moves(position)],
            "last": square_name(m) if (m := line.last_move()) else None,
            "passed": None if passed is None else "XO"[passed - 1],
            "score": [ones, twos],
            "game_over": over,
            "result": describe_result(result_of(position)) if over else None,
            "hint": None
            if hint is None
            else [
                {"square": square_name(e.move), "value": e.value, "exact": e.exact, "text": describe_evaluation(e.evaluation)}
                for e in hint[1]
            ],
            "best": [square_name(m) for m in best],
            "values": [None if e is None else e.sort_key() for e in line.value_line()],
            "settings": {
                "human": self.settings.human,
                "depth": self.settings.depth,
                "seconds": self.settings.seconds,
            },
            "thinking": sorted(p for p in self.jobs if p != "eval"),
            "stopped": self.stopped,
            "limits": {"max_depth": self.limits.max_depth, "max_seconds": self.limits.max_seconds},
            "can_undo": line.cursor > 0,
            "can_redo": not line.at_end,
        }


def _pv(moves: Any) -> list[str]:
    return ["pass" if m is None else square_name(m) for m in moves]


def _progress(progress: Progress) -> dict[str, Any]:
    return {
        "depth": progress.depth,
        "value": progress.value,
        "value_text": describe_evaluation(progress.evaluation),
        "best": None if progress.best is None else square_name(progress.best),
        "pv": _pv(progress.pv),
        "seconds": progress.seconds,
    }


def _result(result: SearchResult) -> dict[str, Any]:
    return {
        "depth": result.depth,
        "value": result.value,
        "value_text": describe_evaluation(result.evaluation),
        "best": None if result.best is None else square_name(result.best),
        "ties": [square_name(m) for m in result.ties],
        "pv": _pv(result.pv),
        "seconds": result.seconds,
        "stored_depth": result.stored_depth,
    }
