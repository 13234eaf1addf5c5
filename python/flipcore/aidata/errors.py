"""The errors of the AI data tools. Each message is one line that names the file."""

from __future__ import annotations


class AiDataError(Exception):
    """A file that the AI data tools cannot work with, or cannot write."""


class AiDataTargetError(AiDataError):
    """A path that must not be used as an engine's AI data file: what is there
    is not AI data (or is damaged, or is no regular file), or it cannot be
    read, or (for writing) its directory cannot be made or written."""


class AiDataLocked(AiDataError):
    """Another holder, in this or another process, has the file's lock."""

    def __init__(self, message: str, holder_pid: int | None) -> None:
        super().__init__(message)
        self.holder_pid = holder_pid


class AiDataKeysDiffer(AiDataError):
    """Files given to a merge whose keys differ from the first file's."""

    def __init__(self, message: str, paths: list[str]) -> None:
        super().__init__(message)
        self.paths = paths
