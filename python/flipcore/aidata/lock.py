"""One writer per AI data file: an exclusive lock on a file beside it.

The lock is an open-file-description lock (fcntl F_OFD_SETLK, or flock where
the platform lacks it): it belongs to one open of the lock file, not to the
process, so two AiDataLocks on one path conflict within one process as they
do across processes, and the kernel drops it when its holder exits however
it exits. The lock file holds the holder's pid so that a refusal can name it;
it stays in place after release (removing it would let a waiter lock a file
that no longer has a name while a newcomer locks a new one)."""

from __future__ import annotations

import errno
import fcntl
import os
import stat
import struct
import weakref
from types import TracebackType
from typing import Self

from flipcore.aidata.errors import AiDataLocked, AiDataTargetError
from flipcore.aidata.report import StrPath

LOCK_SUFFIX = ".lock"
_BUSY = (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK)


def lock_path_for(path: StrPath) -> str:
    """The lock file of an AI data path: beside the file that path leads to, so
    that a symbolic link and its target share one lock."""
    return os.path.realpath(os.fspath(path)) + LOCK_SUFFIX


class AiDataLock:
    """Holds the AI data file's lock from creation until `release()` (or the
    end of a `with` block); raises AiDataLocked at once if someone holds it."""

    path: str
    lock_path: str

    def __init__(self, path: StrPath) -> None:
        self.path = os.fspath(path)
        if self.path == "":
            raise AiDataTargetError("the AI data path is empty: give a file name")
        self.lock_path = lock_path_for(self.path)
        fd = _open_lock_file(self.path, self.lock_path)
        try:
            if not _try_lock(fd):
                holder = _holder_pid(fd)
                who = f"process {holder}" if holder is not None else "another process"
                raise AiDataLocked(
                    f"AI data file {self.path!r} is in use by {who} (lock {self.lock_path!r})", holder
                )
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        except BaseException:
            os.close(fd)
            raise
        self._fd: int | None = fd
        self._closer = weakref.finalize(self, os.close, fd)

    @property
    def held(self) -> bool:
        return self._fd is not None

    def release(self) -> None:
        """Gives the lock up; safe to call twice."""
        if self._fd is None:
            return
        try:
            os.ftruncate(self._fd, 0)
        except OSError:
            pass
        self._fd = None
        self._closer()  # closing the lock file's description drops the lock

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.release()

    def __repr__(self) -> str:
        return f"AiDataLock({self.path!r}, held={self.held})"


def _open_lock_file(path: str, lock_path: str) -> int:
    os.makedirs(os.path.dirname(lock_path) or ".", exist_ok=True)
    flags = os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK
    try:
        fd = os.open(lock_path, flags, 0o644)
    except OSError as e:
        raise AiDataTargetError(f"cannot lock AI data file {path!r}: {lock_path!r}: {e.strerror}") from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise AiDataTargetError(f"cannot lock AI data file {path!r}: {lock_path!r} is not a regular file")
    return fd


def _try_lock(fd: int) -> bool:
    try:
        if hasattr(fcntl, "F_OFD_SETLK"):
            # struct flock: l_type, l_whence, l_start, l_len, l_pid (0 for OFD locks)
            request = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
            fcntl.fcntl(fd, fcntl.F_OFD_SETLK, request)
        else:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        if e.errno in _BUSY:
            return False
        raise
    return True


def _holder_pid(fd: int) -> int | None:
    try:
        text = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None
