"""One engine's hold on the process's table and its AI data file.

`_flipcore` keeps one key set and one transposition table per process, and
its `init` *adds* a file's entries to whatever the table already holds; it
also treats anything it cannot read (a README, a damaged file) exactly like
a missing file, and its `save` replaces whatever the path names. So the
package guards the file itself, and an `AiDataSession` is that guard:

- the target is checked before anything is loaded (`check_target`): a file
  that is not AI data, or damaged AI data, is refused, never replaced;
- a writable session holds the file's lock (`AiDataLock`) for its whole
  life, so two writers never overwrite each other's entries; a read-only
  session takes no lock and never writes;
- the session owns the process's table: it empties the table before loading
  its own file, so it sees exactly that file's entries, and a second session
  cannot open in the same process while one is open;
- it writes only when a search has run since the last save, and announces a
  load or save big enough to take a noticeable time;
- it keeps the file within its size budget (`flipcore.aidata.budget`): a
  save that leaves the file over it trims the file in place, and says what
  it kept and dropped; when the table itself has grown past twice the budget
  it is loaded again from the trimmed file, so that a long-running engine's
  memory stays bounded too (that reload costs one load of a file of the
  budget's size; a worker engine instead loads it in a replacement worker,
  see `flipcore.engine.worker.replacement`, and `wants_shrink` says when);
- a file that changed between the check and the end of the load (truncated
  or rewritten in place by a copy) was not loaded whole: the module then
  quietly starts fresh, so the session turns read-only and says so in one
  line, rather than let a save replace records it never read.

Both the in-process `Engine` and the worker process use it.
"""

from __future__ import annotations

import gc
import os
import threading
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path


from flipcore import native
from flipcore.aidata.progress import LINE_SECONDS, QUIET_SECONDS, describe_load, format_bytes
from flipcore.aidata import AiDataLock, AiDataLocked, FileReport, RewriteSummary, check_target, layout
from flipcore.aidata.budget import DEFAULT_BUDGET_BYTES, check_budget, describe_trim, trim_to_budget

# A load or save of this many bytes takes about a second: it is announced
# before it starts and timed. (The module loads some 125 to 200 MB a second,
# depending on the size of the entries.)
NOTICE_BYTES = 150_000_000
# Any load or save that took longer than this is reported afterwards.
NOTICE_SECONDS = 1.0

Notify = Callable[[str], None]
# Called once the file has passed its check (and its lock is held), with the
# check's report, just before the load itself starts: a watcher of the load's
# progress knows from then on that the reads of the file are the load's.
Checked = Callable[[FileReport | None], None]

# The table is loaded again from the trimmed file once it has grown past this
# many times the budget: the memory stays bounded, and the reload (a pause of
# one load of the budget's size) comes once per budget of new entries rather
# than at every save.
RELOAD_FACTOR = 2


@dataclass(frozen=True)
class SaveReport:
    """What one save wrote: the file's size and entries afterwards, the time
    it took (the trim included), and the trim, when it dropped entries."""

    size_bytes: int
    entries: int
    seconds: float
    trimmed: RewriteSummary | None
    budget: int | None

    def describe(self) -> str:
        """"saved 12.3 MB of AI data (345,678 entries) in 0.4 s": what the
        file kept, and what a trim dropped."""
        line = f"saved {format_bytes(self.size_bytes)} of AI data ({self.entries:,} entries) in {self.seconds:.1f} s"
        if self.trimmed is not None and self.trimmed.records_dropped:
            line += ", " + describe_trim(self.trimmed, self.budget)
        return line


class DamagedAiData(Exception):
    """The AI data gave an answer the rules refute, so the file is damaged.

    `path` is the file (None for an engine without one); the message names
    it and the bad answer.
    """

    def __init__(self, path: Path | None, message: str) -> None:
        super().__init__(message)
        self.path = path


class ReadOnlyAiData(RuntimeError):
    """`save()` on an engine opened without autosave, which never writes."""


class AiDataChanged(ReadOnlyAiData):
    """`save()` on an engine that may no longer write its file: the file
    changed while it was loading (what the table holds is not that file), or
    another writer took the file the engine had just saved."""


# The session whose file the module's table now holds. The table is the
# module's, one per process, so this mirrors state the process already has
# rather than adding any.
_table_holder: AiDataSession | None = None
# Re-entrant: the collector may close a dropped engine from inside a guarded block.
_table_guard = threading.RLock()


class AiDataSession:
    """The process's table loaded from `path` (None: no file, fresh keys),
    checked, locked when `writable`, and released by `close()`.

    Raises AiDataTargetError for a target that must not be used (the message
    names the file and why), AiDataLocked when another writer holds the
    file, and RuntimeError when another session holds this process's table.
    """

    path: Path | None
    writable: bool
    report: FileReport | None

    budget: int | None
    last_save: SaveReport | None

    def __init__(
        self,
        path: str | os.PathLike[str] | None,
        *,
        writable: bool,
        notify: Notify | None = None,
        budget: int | None = DEFAULT_BUDGET_BYTES,
        checked: Checked | None = None,
        show_load: bool | None = None,
    ) -> None:
        """`checked`: see Checked. `show_load`: a load of over a second shows its
        progress on stderr (a native watcher: `native.watch_load`); by
        default when there is a `notify`, since a caller who hears of slow
        loads wants to see them going. A worker process passes False: its
        parent watches the load and shows it."""
        self.path = None if path is None else Path(path)
        self.budget = check_budget(budget)
        self.last_save = None
        self.writable = writable and self.path is not None
        self.report = None
        self.loaded_fingerprint: tuple[int, ...] | None = None
        self._notify: Notify = notify if notify is not None else _silent
        self._checked: Checked = checked if checked is not None else _silent
        self._show_load = notify is not None if show_load is None else show_load
        self._lock: AiDataLock | None = None
        self._changed = False
        self._damage: DamagedAiData | None = None
        self._closed = False
        self._expected_bytes = 0
        self._count = 0
        self._refusal: str | None = None  # why this session must not write any more
        if _table_holder is not None:
            # An engine dropped inside a reference cycle lets go of the table
            # (and of its lock) only when the cycle is collected.
            gc.collect()
        try:
            self._open()
        except BaseException:
            self._release()
            raise

    def _open(self) -> None:
        global _table_holder
        if self.path is not None:
            size = _size_or_zero(self.path)
            if size >= NOTICE_BYTES:
                self._notify(f"checking {format_bytes(size)} of AI data in {self.path}…")
            seen = file_fingerprint(self.path)
            # The check comes before the lock, whose file beside a hostile
            # target would already be a change to the user's directory.
            self.report = check_target(self.path, write=self.writable)
            if self.writable:
                self._lock = _lock(self.path)
                if file_fingerprint(self.path) != seen:  # a writer finished in between
                    seen = file_fingerprint(self.path)
                    self.report = check_target(self.path, write=True)
        with _table_guard:  # two threads opening engines at once: one gets the table
            if _table_holder is not None:
                raise RuntimeError(
                    f"an Engine is already open in this process on {_describe(_table_holder.path)}; "
                    "close it first (the engine's table belongs to the process)"
                )
            _table_holder = self
        _empty_the_table()
        self._checked(self.report)
        if self.path is not None and self.report is not None and self.report.kind == "ai-data":
            self._expected_bytes = self.report.size_bytes
            self._count = self.report.records
            self._timed("loading", "loaded", self._expected_bytes, self._load)
        if self.path is not None and file_fingerprint(self.path) != seen:
            self._refuse_writes(
                f"{self.path} changed while it was being loaded, so the engine may hold only part of it "
                f"(or none): it will not write over it; check the file with `python -m flipcore ai-data "
                f"verify {self.path}` (or `repair`) and open it again"
            )
        elif self.path is not None:
            self.loaded_fingerprint = seen

    def _load(self) -> None:
        """The module's load of the file, its progress shown when asked for."""
        assert self.path is not None
        path = os.fsencode(self.path)
        if not self._show_load:
            native.load(path)
            return
        line = describe_load("loading", self._expected_bytes, "{percent}")
        with native.watch_load(path, self._expected_bytes, line, quiet=QUIET_SECONDS, plain_interval=LINE_SECONDS):
            native.load(path)

    def _refuse_writes(self, message: str) -> None:
        self._refusal = message
        if self._lock is not None:
            self._lock.release()
            self._lock = None
        if self._notify is _silent:
            warnings.warn(message, RuntimeWarning, stacklevel=4)
        else:
            self._notify(message)

    @property
    def closed(self) -> bool:
        return self._closed

    def searching(self) -> None:
        """Called before every search: the table may change from now on
        (even an interrupted search keeps the entries it completed)."""
        if self._closed:  # _check_open, inline: this runs before every module call
            self._check_open()
        self._changed = True

    def damaged(self, error: DamagedAiData) -> DamagedAiData:
        """Records that the table gave an impossible answer and returns the
        error to raise. The file is then never written: it stays as it was
        for `ai-data verify` or `repair`."""
        self._damage = error
        return error

    def save(self, *, reload: bool = True) -> bool:
        """Writes the table to the file if a search has run since the last
        save, trimming the file to the budget; True when it wrote. The module
        replaces the file atomically, so a failed save (OSError) leaves the
        previous file intact. `reload`: see `end_save`."""
        if not self.begin_save():
            return False
        try:
            report = self._timed_write()
        except BaseException:
            self.save_failed()
            raise
        self.end_save(report, reload=reload)
        if report.trimmed is not None and report.trimmed.records_dropped:
            self._notify(report.describe())
        return True

    def begin_save(self) -> bool:
        """The checks before a save (ReadOnlyAiData, AiDataChanged, a damage
        found); False when nothing changed since the last save. Otherwise the
        table counts as saved from now on: a search that runs while the save
        is written (by a forked copy of this process) changes it again.
        Follow with `write_file` and `end_save`, or `save_failed`."""
        self._check_open()
        if not self.writable or self.path is None:
            raise ReadOnlyAiData(f"the engine on {_describe(self.path)} is read-only (autosave off): it never writes")
        if self._refusal is not None:
            raise AiDataChanged(self._refusal)
        if self._damage is not None:
            raise self._damage
        if not self._changed:
            return False
        self._changed = False
        return True

    def write_file(self) -> SaveReport:
        """Writes the table to the file and trims the file to the budget,
        announcing nothing: the part of a save a forked copy of this process
        can do while the original goes on searching. OSError when the file
        could not be written, the previous one then kept."""
        assert self.path is not None
        began = time.perf_counter()
        try:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            native.save(os.fsencode(self.path))
            trimmed = trim_to_budget(self.path, self.budget)
        except OSError as e:
            reason = e.strerror or str(e)
            raise OSError(e.errno, f"could not save the AI data to {self.path}: {reason}; what was there is kept") from e
        took = time.perf_counter() - began
        return SaveReport(_size_or_zero(self.path), header_count(self.path), took, trimmed, self.budget)

    def end_save(self, report: SaveReport, *, reload: bool) -> None:
        """Takes in a save that `write_file` completed: holds the new file's
        lock and, with `reload`, loads the trimmed file again when the table
        had grown past RELOAD_FACTOR budgets (entries a search added since
        the save began are then lost; they are searched again when needed)."""
        self.last_save = report
        if self._lock is not None:
            try:
                self._lock.follow()  # the save made a new file: hold that one
            except AiDataLocked as e:
                # Only a second name or a deleted lock file lets another writer in.
                self._refuse_writes(f"{e}: it took {self.path} just after this engine saved it; this engine will not write again")
        self._expected_bytes = report.size_bytes
        self._count = report.entries
        if reload and self.wants_shrink(report):
            self._reload()

    def wants_shrink(self, report: SaveReport) -> bool:
        """Whether the table had grown past RELOAD_FACTOR budgets by the save
        of `report`, so that loading the trimmed file again would shrink it."""
        trimmed = report.trimmed
        return trimmed is not None and self.budget is not None and trimmed.bytes_in > RELOAD_FACTOR * self.budget

    def adopt(self) -> None:
        """Makes a session opened read-only to stand in for a writer (a
        replacement worker) the writer: takes the file's lock, which the
        writer gave up just before. AiDataLocked when another writer took it
        in between; AiDataChanged (and no lock) when the file is no longer
        the one this session loaded."""
        self._check_open()
        assert self.path is not None
        # Refused or not, this is the engine's writer now: a refused save says why.
        self.writable = True
        try:
            lock = _lock(self.path)
        except AiDataLocked as e:
            self._refusal = f"{e}: it took {self.path} as this engine's worker was replaced; this engine will not write again"
            raise
        if self.loaded_fingerprint is None or file_fingerprint(self.path) != self.loaded_fingerprint:
            lock.release()
            self._refusal = f"{self.path} changed after this engine loaded it: it will not write over it"
            raise AiDataChanged(self._refusal)
        self._lock = lock

    def retire(self) -> None:
        """Gives the file up to a replacement that loaded it: lets go of the
        lock at once, without saving (the replacement holds what the last
        save wrote) and without emptying the table (the process is about to
        exit, and the system frees its memory faster than the table does)."""
        global _table_holder
        self._closed = True
        if self._lock is not None:
            self._lock.release()
            self._lock = None
        with _table_guard:
            if _table_holder is self:
                _table_holder = None

    def save_failed(self) -> None:
        """A save begun by `begin_save` did not complete: the table still
        holds entries the file lacks."""
        self._changed = True

    def _reload(self) -> None:
        """The table again from the file just trimmed: a bounded table, at
        the price of one load."""
        assert self.path is not None
        _empty_the_table()
        self._timed("reloading", "reloaded", self._expected_bytes, self._load)

    def _timed_write(self) -> SaveReport:
        announced = self._expected_bytes >= NOTICE_BYTES
        if announced:
            self._notify(f"saving {format_bytes(self._expected_bytes)} of AI data…")
        report = self.write_file()
        if announced or report.seconds >= NOTICE_SECONDS:
            self._notify(f"saved {format_bytes(report.size_bytes)} of AI data in {report.seconds:.1f} s")
        return report

    def known_count(self) -> int | None:
        """The table's entry count when it is known without writing the
        table: no search has run since the load (the file's count) or the
        last save (the count in the written header); otherwise None."""
        self._check_open()
        return None if self._changed else self._count

    def close(self, *, save: bool) -> None:
        """Saves first when `save` and the session may write (and nothing
        showed the data damaged), then empties the table and lets go of the
        lock; harmless when already closed."""
        if self._closed:
            return
        try:
            if save and self.writable and self._damage is None and self._refusal is None:
                self.save(reload=False)  # the table is emptied next
        finally:
            self._closed = True
            self._release()

    def _release(self) -> None:
        global _table_holder
        with _table_guard:
            if _table_holder is self:
                _empty_the_table()  # frees the memory now rather than at the next open
                _table_holder = None
        if self._lock is not None:
            self._lock.release()
            self._lock = None

    def _timed(self, doing: str, done: str, size: int, action: Callable[[], None]) -> None:
        announced = size >= NOTICE_BYTES
        if announced:
            self._notify(f"{doing} {format_bytes(size)} of AI data…")
        began = time.perf_counter()
        action()
        took = time.perf_counter() - began
        if announced or took >= NOTICE_SECONDS:
            written = _size_or_zero(self.path) if self.path is not None else size
            self._notify(f"{done} {format_bytes(written)} of AI data in {took:.1f} s")

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("the engine is closed")


def _lock(path: Path) -> AiDataLock:
    try:
        return AiDataLock(path)
    except AiDataLocked as e:
        if e.holder_pid != os.getpid():
            raise
        # Typically a notebook cell run again: the engine it opened before
        # is still bound to its name while the new one is being made.
        raise AiDataLocked(
            f"{e}: an Engine of this process has it open; close that one first "
            "(engine.close(), or open engines with `with Engine(...) as engine:`)",
            e.holder_pid,
        ) from None


def _empty_the_table() -> None:
    native.empty_table()


def default_ai_data_path() -> Path:
    """Where the package keeps its AI data when told nothing else:
    ${XDG_DATA_HOME:-$HOME/.local/share}/flipcore/ai-data.bin."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(Path.home(), ".local", "share")
    return Path(base) / "flipcore" / "ai-data.bin"


def header_count(path: Path) -> int:
    """The entry count in the header of a file the module wrote."""
    with open(path, "rb") as f:
        header = f.read(layout.HEADER_BYTES)
    if len(header) < layout.HEADER_BYTES:
        raise OSError(f"{path} was cut short while it was being saved")
    return layout.header_count(header)


def file_fingerprint(path: Path) -> tuple[int, ...] | None:
    """What tells one state of a file from another: its identity, size and
    times (the change time cannot be set back by a tool that restores the
    modification time)."""
    try:
        info = path.stat()
    except OSError:
        return None
    return (info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns)


def _size_or_zero(path: Path) -> int:
    try:
        return path.stat().st_size
    except OSError:
        return 0


def _describe(path: Path | None) -> str:
    return "no AI data file" if path is None else str(path)


def _silent(message: object) -> None:
    pass



