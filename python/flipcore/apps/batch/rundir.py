"""The working directory of a run, kept beside its output for resuming.

    OUTPUT.batch/ (for an analysis into NAME.jsonl, .csv or .parquet: NAME.batch/)
        manifest.json   what the run is (kind, budget, inputs digest, chunks)
                        and which chunks are finished
        keys.bin        the target's keys, no entries: what every worker starts from
        base.bin        the target as it was when the run began (a hard link
                        where possible, else a copy), absent if there was none
        parts/N.bin     chunk N's table part
        rows/N.jsonl    chunk N's analysis rows
        inputs.pickle   the games as read and checked, with the size and
                        time of each input, so a resume does not read again
        run.lock        held by the run working in the directory, naming its
                        process: a second run on the same output is refused

A chunk counts as finished only once its files are complete on disk and the
manifest, rewritten atomically, lists it; a coordinator killed at any moment
therefore leaves a manifest that a later run can trust.
"""

from __future__ import annotations

import json
import os
import pickle
import shutil
from pathlib import Path
from typing import Any

from flipcore.aidata import AiDataLock, AiDataLocked
from flipcore.apps.batch.output import write_atomically
from flipcore.formats.collection import Collection

VERSION = 1


class RunDirError(Exception):
    """The run directory cannot be used: damaged, or held by another run.
    The message is one line that says what to do."""


class RunDir:
    def __init__(self, path: Path) -> None:
        self.path = path

    @classmethod
    def beside(cls, output: Path) -> RunDir:
        """The run directory of a run that writes `output` (the AI data file of a book)."""
        return cls(output.with_name(output.name + ".batch"))

    @classmethod
    def beside_rows(cls, rows: Path) -> RunDir:
        """The run directory of an analysis into `rows`, whatever its format:
        a.jsonl and a.parquet share a.batch, so a run resumed with another
        format reuses the finished chunks."""
        return cls(rows.with_name(rows.stem + ".batch"))

    @property
    def manifest_path(self) -> Path:
        return self.path / "manifest.json"

    @property
    def keys_path(self) -> Path:
        return self.path / "keys.bin"

    @property
    def base_path(self) -> Path:
        return self.path / "base.bin"

    def part_path(self, index: int) -> Path:
        return self.path / "parts" / f"{index:05d}.bin"

    def rows_path(self, index: int) -> Path:
        return self.path / "rows" / f"{index:05d}.jsonl"

    @property
    def inputs_path(self) -> Path:
        return self.path / "inputs.pickle"

    def lock(self) -> AiDataLock:
        """The run directory's lock, held until released; RunDirError at once
        when another run holds it. (The AI data file's lock, reused on the
        directory's name: one kind of lock in the package.)"""
        try:
            return AiDataLock(self.path / "run")
        except AiDataLocked as e:
            who = f"process {e.holder_pid}" if e.holder_pid is not None else "another process"
            raise RunDirError(
                f"{self.path}: another batch run ({who}) is working on this output; wait for it or stop it"
            ) from None

    def create(self) -> None:
        for sub in ("parts", "rows"):
            (self.path / sub).mkdir(parents=True, exist_ok=True)

    def load(self) -> dict[str, Any] | None:
        try:
            with open(self.manifest_path, encoding="utf-8") as f:
                manifest: dict[str, Any] = json.load(f)
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as e:
            raise RunDirError(
                f"{self.manifest_path}: the manifest is damaged ({_reason(e)}); pass --restart to start over"
            ) from None
        if not isinstance(manifest, dict) or not {"identity", "chunks", "done"} <= manifest.keys():
            raise RunDirError(f"{self.manifest_path}: the manifest is damaged (fields missing); pass --restart to start over")
        return manifest

    def save(self, manifest: dict[str, Any]) -> None:
        text = json.dumps(manifest, indent=1)

        def write(tmp: str) -> None:
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(text)

        write_atomically(self.manifest_path, write)

    def remove(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)

    def clear(self) -> None:
        """Removes the run's work but not the lock file, which a holder keeps
        (a removed lock file would let another run lock a new one)."""
        for entry in self.path.iterdir() if self.path.is_dir() else []:
            if entry.name == "run.lock":
                continue
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry, ignore_errors=True)
            else:
                entry.unlink(missing_ok=True)

    def holds_no_work(self) -> bool:
        """Whether the directory holds nothing but the lock (and the inputs cache)."""
        try:
            return {e.name for e in self.path.iterdir()} <= {"run.lock", "inputs.pickle"}
        except OSError:
            return False

    def cached_inputs(self, stamp: list[Any]) -> Collection | None:
        """The collection read before from inputs with this stamp, if any."""
        try:
            with open(self.inputs_path, "rb") as f:
                saved_stamp, collection = pickle.load(f)
        except (OSError, EOFError, pickle.UnpicklingError, ValueError, TypeError, AttributeError):
            return None
        return collection if saved_stamp == stamp and isinstance(collection, Collection) else None

    def cache_inputs(self, stamp: list[Any], collection: Collection) -> None:
        """Keeps the collection for a resume; a cache that cannot be written is no loss."""
        data = pickle.dumps((stamp, collection), protocol=pickle.HIGHEST_PROTOCOL)

        def write(tmp: str) -> None:
            with open(tmp, "wb") as f:
                f.write(data)

        try:
            write_atomically(self.inputs_path, write)
        except OSError:
            pass

    def keep_base(self, target: Path) -> None:
        """Keeps the target's present contents as base.bin. The target is only
        ever replaced by renaming, so a hard link keeps the old contents."""
        if not target.is_file() or target.stat().st_size == 0:
            return
        tmp = self.base_path.with_suffix(".tmp")
        tmp.unlink(missing_ok=True)
        try:
            os.link(target, tmp)
        except OSError:
            shutil.copyfile(target, tmp)
        os.replace(tmp, self.base_path)


def _reason(e: Exception) -> str:
    return e.strerror if isinstance(e, OSError) and e.strerror else str(e).splitlines()[0]


def input_stamp(paths: list[Path]) -> list[Any]:
    """What identifies the inputs as read: each file's absolute path, size
    and modification time, and those of the WTHOR names files beside them."""
    stamp: list[Any] = []
    seen: set[str] = set()
    for path in paths:
        folder = os.path.dirname(os.path.abspath(path))
        extras = [os.path.join(folder, n) for n in _names_files(folder)]
        for name in [os.path.abspath(path), *extras]:
            if name in seen:
                continue
            seen.add(name)
            try:
                st = os.stat(name)
            except OSError:
                stamp.append([name, None])
                continue
            stamp.append([name, st.st_size, st.st_mtime_ns, st.st_ino])
    return stamp


def _names_files(folder: str) -> list[str]:
    try:
        return sorted(n for n in os.listdir(folder) if n.lower() in ("wthor.jou", "wthor.trn"))
    except OSError:
        return []
