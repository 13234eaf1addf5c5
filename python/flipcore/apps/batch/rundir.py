"""The working directory of a run, kept beside its output for resuming.

    OUTPUT.batch/
        manifest.json   what the run is (kind, budget, inputs digest, chunks)
                        and which chunks are finished
        keys.bin        the target's keys, no entries: what every worker starts from
        base.bin        the target as it was when the run began (a hard link
                        where possible, else a copy), absent if there was none
        parts/N.bin     chunk N's table part
        rows/N.jsonl    chunk N's analysis rows

A chunk counts as finished only once its files are complete on disk and the
manifest, rewritten atomically, lists it; a coordinator killed at any moment
therefore leaves a manifest that a later run can trust.
"""

from __future__ import annotations

import json
import os
import shutil
from pathlib import Path
from typing import Any

from flipcore.apps.batch.output import write_atomically

VERSION = 1


class RunDir:
    def __init__(self, path: Path) -> None:
        self.path = path

    @classmethod
    def beside(cls, output: Path) -> RunDir:
        return cls(output.with_name(output.name + ".batch"))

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
            raise RuntimeError(f"{self.manifest_path}: cannot read the manifest ({e}); remove the directory") from None
        return manifest

    def save(self, manifest: dict[str, Any]) -> None:
        text = json.dumps(manifest, indent=1)

        def write(tmp: str) -> None:
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(text)

        write_atomically(self.manifest_path, write)

    def remove(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)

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
