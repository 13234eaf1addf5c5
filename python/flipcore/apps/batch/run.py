"""The coordinator of a batch run: plan, hand out, collect, merge, resume.

A run is a list of items (games to analyse, or positions to search for the
book) split into chunks. The run directory beside the output records the
plan and each finished chunk (see rundir), so running the same command again
after an interruption or a crash does only the chunks left, with the plan of
the first attempt. When the run ends, or is interrupted, the finished parts
are merged into the AI data file in chunk order on top of the file as it was
when the run began: whichever way the chunks were finished, the same parts
are merged in the same order, so a resumed run ends with the same file as
one that ran through.

The rows come first: the caller writes the output between the collection
and the merge (`Coordinator.run(write_output)`), so a merge that fails (a
full disk under the AI data file) never costs the analysis, and a resume
finds every chunk done and only merges. What a run's chunks are depends
only on the searches (kind, budget, inputs), not on whether the tables are
saved nor on the output's format: a resume with other save options reuses
the finished chunks, doing again only those whose table part it now needs.
"""

from __future__ import annotations

import hashlib
import json
import multiprocessing
import os
import sys
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TextIO

from flipcore import native
from flipcore.aidata import AiDataError
from flipcore.game.position import Position
from flipcore.apps.batch.executors import Events, Executor, disk_full
from flipcore.formats.collection import GameRecord
from flipcore.apps.batch.jobs import Budget, Job, Outcome
from flipcore.apps.batch.output import write_atomically
from flipcore.apps.batch.plan import chunk_count, game_weight, position_weight, split
from flipcore.apps.batch.progress_bar import ProgressBar
from flipcore.apps.batch.rundir import VERSION, RunDir, RunDirError


class RunConflict(Exception):
    """The run directory holds the work of a different run."""


@dataclass(frozen=True)
class Work:
    """What a run does: analyse `games`, or search `positions` (the book)."""

    kind: str
    budget: Budget
    games: Sequence[GameRecord] = ()
    positions: Sequence[Position] = ()
    save_table: bool = True

    def weights(self) -> list[float]:
        if self.kind == "analyse":
            return [game_weight(g, self.budget.depth) for g in self.games]
        return [position_weight(p, self.budget.depth) for p in self.positions]

    def identity(self) -> dict[str, Any]:
        """What must be equal for a run directory's work to be reused."""
        digest = hashlib.sha256()
        for game in self.games:
            source = os.path.abspath(game.source)  # the same run, whatever directory it is started from
            fields = (source, game.number, game.moves, game.black, game.white)
            extra = (game.year, game.tournament, game.result, game.theoretical)
            digest.update(repr((*fields, extra)).encode())
        for position in self.positions:
            digest.update(bytes(position.cells) + bytes([position.to_move]))
        return {
            "kind": self.kind,
            "depth": self.budget.depth,
            "seconds": self.budget.seconds,
            "exact_empties": self.budget.exact_empties,
            "items": len(self.games) + len(self.positions),
            "digest": digest.hexdigest(),
        }

    def searches(self, items: range) -> int:
        if self.kind == "analyse":
            return sum(len(self.games[i].moves) for i in items)
        return len(items)

    def job(self, index: int, items: range, keys: bytes) -> Job:
        if self.kind == "analyse":
            games = tuple(self.games[i] for i in items)
            return Job(index, self.budget, keys, games=games, save_table=self.save_table, first_game=items.start + 1)
        return Job(index, self.budget, keys, positions=tuple(self.positions[i] for i in items))


@dataclass
class RunResult:
    chunks: int
    finished: list[int]
    failed: dict[int, str] = field(default_factory=dict)
    resumed: int = 0
    interrupted: bool = False
    row_files: list[Path] = field(default_factory=list)
    merged: bool = False
    merge_error: str | None = None
    disk_full: bool = False
    chunk_items: list[range] = field(default_factory=list)

    def row_batches(self) -> Iterator[list[dict[str, Any]]]:
        """The analysis rows of the finished chunks, one chunk at a time, in order."""
        for path in self.row_files:
            yield _read_rows(path)

    @property
    def complete(self) -> bool:
        return len(self.finished) == self.chunks and not self.failed and not self.interrupted

    def missing_items(self) -> list[int]:
        """The items (0-based) of the chunks not finished."""
        done = set(self.finished)
        return [i for index, r in enumerate(self.chunk_items) if index not in done for i in r]


def _stat(path: Path) -> list[int] | None:
    try:
        st = path.stat()
    except FileNotFoundError:
        return None
    return [st.st_ino, st.st_size, st.st_mtime_ns]


def _fresh_keys_child(path: str) -> None:
    native.empty_table()
    native.save(os.fsencode(path))


def fresh_keys(path: Path) -> None:
    """A header-only AI data file with freshly drawn keys. Drawn in a child
    process, since drawing keys empties the calling process's table."""
    child = multiprocessing.get_context("spawn").Process(target=_fresh_keys_child, args=(os.fspath(path),))
    child.start()
    child.join()
    if child.exitcode != 0 or not path.is_file():
        raise RuntimeError("could not draw fresh keys")


def _write_part(path: Path, data: bytes) -> None:
    def write(tmp: str) -> None:
        with open(tmp, "wb") as f:
            f.write(data)

    write_atomically(path, write)


def _write_rows(path: Path, rows: list[dict[str, Any]]) -> None:
    def write(tmp: str) -> None:
        with open(tmp, "w", encoding="utf-8") as f:
            f.writelines(json.dumps(row) + "\n" for row in rows)

    write_atomically(path, write)


def _read_rows(path: Path) -> list[dict[str, Any]]:
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


class Coordinator:
    """Runs `work` on `executor`, keeping its state in `run_dir`, and merges
    the table parts into `target` (when the work saves its tables). The
    caller holds the target's lock for as long as the coordinator runs."""

    def __init__(
        self,
        work: Work,
        run_dir: RunDir,
        target: Path,
        executor: Executor,
        *,
        restart: bool = False,
        stream: TextIO | None = None,
    ) -> None:
        self.work = work
        self.run_dir = run_dir
        self.target = target
        self.executor = executor
        self.restart = restart
        self.stream = stream or sys.stderr

    def say(self, text: str) -> None:
        print(text, file=self.stream, flush=True)

    def _open(self) -> tuple[dict[str, Any], bool]:
        """The manifest, new or of the run being resumed, and whether resumed."""
        identity = self.work.identity()
        if self.restart:  # whatever is there, damaged or not, is discarded unread
            self.run_dir.clear()
            manifest = None
        else:
            manifest = self.run_dir.load()
        if manifest is not None and manifest.get("identity") != identity:
            raise RunConflict(
                f"{self.run_dir.path} holds the work of a run with other settings or inputs; "
                "run that again to finish it, or pass --restart to discard it"
            )
        if manifest is not None:
            self._check_keys_unchanged()
            changed = _stat(self.target) != manifest.get("target_stat")
            if self.work.save_table and (changed or not manifest.get("base_kept")):
                # Someone saved into the target since, or the run began without
                # saving: build on what the target holds now.
                self.run_dir.keep_base(self.target)
                manifest["target_stat"] = _stat(self.target)
                manifest["base_kept"] = True
            return manifest, True
        self.run_dir.create()
        self._make_keys()
        if self.work.save_table:
            self.run_dir.keep_base(self.target)
        chunks = split(self.work.weights(), chunk_count(len(self.work.weights()), max(1, self.executor.workers)))
        manifest = {
            "version": VERSION,
            "identity": identity,
            "chunks": [[r.start, r.stop] for r in chunks],
            "done": [],
            "target_stat": _stat(self.target),
            "base_kept": self.work.save_table,
        }
        self.run_dir.save(manifest)
        return manifest, False

    def _make_keys(self) -> None:
        from flipcore.aidata import header_only_copy, inspect

        report = inspect(self.target)
        if report.kind == "ai-data":
            header_only_copy(self.target, self.run_dir.keys_path)
        else:
            fresh_keys(self.run_dir.keys_path)

    def _check_keys_unchanged(self) -> None:
        from flipcore.aidata import inspect

        now = inspect(self.target)
        if now.kind == "ai-data" and now.keys_digest != inspect(self.run_dir.keys_path).keys_digest:
            raise RunConflict(
                f"{self.target} has other keys than the unfinished run in {self.run_dir.path}; "
                "pass --restart to start over"
            )

    def run(self, write_output: Callable[[RunResult], None] | None = None) -> RunResult:
        """Runs the chunks left; calls `write_output` with the result once
        the chunks are collected (unless interrupted), then merges."""
        manifest, resumed = self._open()
        chunks = [range(a, b) for a, b in manifest["chunks"]]
        done = [i for i in manifest["done"] if self._complete(i)]
        manifest["done"] = done
        # From here on the manifest on disk is the record of what is finished
        # (see below): it starts out equal to what is held here.
        self.run_dir.save(manifest)
        result = RunResult(len(chunks), list(done), resumed=len(done) if resumed else 0, chunk_items=chunks)
        keys = self.run_dir.keys_path.read_bytes()
        weights = self.work.weights()
        todo = sorted(set(range(len(chunks))) - set(done), key=lambda i: -sum(weights[j] for j in chunks[i]))
        jobs = [self.work.job(i, chunks[i], keys) for i in todo]
        total = sum(self.work.searches(r) for r in chunks)
        if resumed:
            self.say(f"resuming: {len(done)} of {len(chunks)} chunks already done, {len(jobs)} to go")
        if jobs:
            self.say(f"{len(jobs)} chunks on {self.executor.describe()}")
        progress = ProgressBar(total, total - sum(j.size for j in jobs), self.stream)

        def failed(index: int, reason: str) -> None:
            result.failed[index] = reason
            r = chunks[index]
            self.say(f"chunk {index} (items {r.start + 1}..{r.stop}) given up: {reason}")
            if disk_full(reason) and not result.disk_full:
                result.disk_full = True
                self.say("the disk is full: no more chunks are started; run again once there is room")

        def finished(outcome: Outcome) -> None:
            try:
                if outcome.part is not None:
                    _write_part(self.run_dir.part_path(outcome.index), outcome.part)
                if self.work.kind == "analyse":
                    _write_rows(self.run_dir.rows_path(outcome.index), outcome.rows)
                manifest["done"] = sorted({*manifest["done"], outcome.index})
                self.run_dir.save(manifest)
            except OSError as e:  # a full disk under the run directory: this chunk is missing, the run goes on
                failed(outcome.index, f"its results could not be recorded: {e.strerror or e}")
                return
            result.finished = list(manifest["done"])

        def retried(index: int, reason: str) -> None:
            self.say(f"chunk {index}: {reason}; running it once more")

        try:
            if jobs:
                self.executor.run(
                    jobs, lambda i: os.fspath(self.run_dir.part_path(i)), Events(progress.advance, finished, failed, retried, lambda: result.disk_full)
                )
        except KeyboardInterrupt:
            result.interrupted = True
        finally:
            progress.close()
        # Ctrl-C may land while a chunk is being recorded: before the new
        # manifest is renamed into place or after, but before the lists held
        # here follow. The manifest on disk is the one record that cannot be
        # half updated, so what is merged, and saved with the merge, is
        # exactly the set it lists.
        manifest = self._recorded(manifest)
        result.finished = list(manifest["done"])
        if self.work.kind == "analyse":
            result.row_files = [self.run_dir.rows_path(i) for i in sorted(result.finished)]
        if write_output is not None and not result.interrupted:
            write_output(result)
        if self.work.save_table and result.finished:
            try:
                self._merge(manifest, sorted(result.finished))
                result.merged = True
            except (OSError, AiDataError) as e:
                result.merge_error = f"{self.target}: {getattr(e, 'strerror', None) or e}"
        return result

    def _recorded(self, held: dict[str, Any]) -> dict[str, Any]:
        """The manifest as saved; `held` if none was (nothing to trust more)."""
        try:
            return self.run_dir.load() or held
        except RunDirError:
            return held

    def _complete(self, index: int) -> bool:
        """Whether a chunk the manifest lists has all its files."""
        if self.work.save_table and not self.run_dir.part_path(index).is_file():
            return False
        return self.work.kind != "analyse" or self.run_dir.rows_path(index).is_file()

    def _merge(self, manifest: dict[str, Any], finished: list[int]) -> None:
        """base (or the bare keys) + the finished parts in chunk order, into
        the target, which the merge replaces atomically."""
        from flipcore.aidata import merge

        base = self.run_dir.base_path if self.run_dir.base_path.exists() else self.run_dir.keys_path
        sources = [base, *(self.run_dir.part_path(i) for i in finished)]
        self.target.parent.mkdir(parents=True, exist_ok=True)
        merge(sources, self.target)  # written beside the target, synced and renamed over it
        manifest["target_stat"] = _stat(self.target)
        self.run_dir.save(manifest)
