"""Tools for AI data files: judge them, guard them, repair, merge and prune them.

- `inspect(path)` -> FileReport: what a path holds (never raises for content);
- `check_target(path, write=...)`: the start-up check of an engine's file;
- `AiDataLock(path)`: one writer per file, across and within processes;
- `repair`, `merge`, `prune`, `header_only_copy`: new files from old ones,
  each written atomically.

The streaming work is done by the native module `_flipcore_aidata`, without
the interpreter lock; Ctrl-C stops it and leaves no partial file behind.
"""

from flipcore.aidata.errors import AiDataError, AiDataKeysDiffer, AiDataLocked, AiDataTargetError
from flipcore.aidata.lock import AiDataLock, lock_path_for
from flipcore.aidata.report import FileReport, inspect
from flipcore.aidata.rewrite import RewriteSummary, header_only_copy, merge, prune, repair
from flipcore.aidata.target import check_target

__all__ = [
    "AiDataError",
    "AiDataKeysDiffer",
    "AiDataLock",
    "AiDataLocked",
    "AiDataTargetError",
    "FileReport",
    "RewriteSummary",
    "check_target",
    "header_only_copy",
    "inspect",
    "lock_path_for",
    "merge",
    "prune",
    "repair",
]
