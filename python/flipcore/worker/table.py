"""The worker's hold on its table and AI data file: load at start, save when
a search has run since the last save, and on close when autosave is on.

With no path the table starts from fresh keys and is never written.
"""

from __future__ import annotations

import os
import struct
import tempfile
from pathlib import Path

import _flipcore

# The AI data file stores its record count as a little-endian uint32 here.
_COUNT_OFFSET = 1058
_HEADER_BYTES = 1062


class TableFile:
    def __init__(self, path: str | os.PathLike[str] | None, *, autosave: bool) -> None:
        self.path = None if path is None else Path(path)
        self.autosave = autosave and self.path is not None
        self._changed = False
        if self.path is None:
            # A missing file gives fresh keys and an empty table.
            with tempfile.TemporaryDirectory(prefix="flipcore-") as scratch:
                _flipcore.init(os.fsencode(Path(scratch) / "none.bin"))
        else:
            _flipcore.init(os.fsencode(self.path))

    def searching(self) -> None:
        """The table may change from now on (an interrupted search keeps what it completed)."""
        self._changed = True

    def save(self) -> bool:
        """Writes the table if it changed since the last save; True when it wrote."""
        if self.path is None:
            raise RuntimeError("this engine has no AI data file")
        if not self._changed:
            return False
        self.path.parent.mkdir(parents=True, exist_ok=True)
        _flipcore.save(os.fsencode(self.path))
        self._changed = False
        return True

    def size(self) -> int:
        with tempfile.TemporaryDirectory(prefix="flipcore-") as scratch:
            path = os.path.join(scratch, "ai-data.bin")
            _flipcore.save(os.fsencode(path))
            with open(path, "rb") as f:
                header = f.read(_HEADER_BYTES)
        if len(header) < _HEADER_BYTES:
            raise OSError("the scratch AI data file is truncated")
        (count,) = struct.unpack_from("<I", header, _COUNT_OFFSET)
        return int(count)

    def close(self, *, save: bool) -> None:
        if save and self.path is not None:
            self.save()
