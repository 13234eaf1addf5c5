"""One writer per AI data file, whatever its names: two locks taken together.

- The *name lock* is an open-file-description lock (fcntl F_OFD_SETLK, or
  flock where the platform lacks it) on a file beside the target, "X.lock".
  It belongs to one open of the lock file, not to the process, so two
  AiDataLocks on one path conflict within one process as they do across
  processes, and the kernel drops it when its holder exits however it exits.
  It holds the holder's pid so that a refusal can name it, and it works for
  a target that does not exist yet.
- The *identity lock* is a flock on the target file itself, so that a second
  name for the same file (a hard link) or a lock file removed by hand cannot
  admit a second writer. A save replaces the file by a new one, so the holder
  moves it to the new file after each save (`follow`).

The lock file is removed on release, while it is still locked; a waiter that
opened it just before then finds, once it has the lock, that the name no
longer leads to its file and starts again. A lock file made by root gets the
target's owner and group, so that a root run never locks the owner out.
"""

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
from flipcore.aidata.report import StrPath, file_type

LOCK_SUFFIX = ".lock"
_BUSY = (errno.EAGAIN, errno.EACCES, errno.EWOULDBLOCK)
# Tries at taking a lock file that its holder removes under us each time.
_ATTEMPTS = 100


def lock_path_for(path: StrPath) -> str:
    """The lock file of an AI data path: beside the file that path leads to, so
    that a symbolic link and its target share one lock."""
    return os.path.realpath(os.fspath(path)) + LOCK_SUFFIX


class AiDataLock:
    """Holds the AI data file's lock from creation until `release()` (or the
    end of a `with` block); raises AiDataLocked at once if someone holds it,
    and AiDataTargetError for a target that is not a regular file (no lock
    file is made beside it)."""

    path: str
    lock_path: str

    def __init__(self, path: StrPath) -> None:
        self.path = os.fspath(path)
        if self.path == "":
            raise AiDataTargetError("the AI data path is empty: give a file name")
        self.target = os.path.realpath(self.path)
        self.lock_path = self.target + LOCK_SUFFIX
        owner = _owner_for(self.path, self.target)
        fd = _take_name_lock(self.path, self.lock_path, owner)
        try:
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
            # A cell the finalizer shares, since `follow` changes the descriptor.
            self._file_cell: list[int | None] = [_take_identity_lock(self.path, self.target, None)]
        except BaseException:
            _unlink_and_close(fd, self.lock_path)
            raise
        self._fd: int | None = fd
        self._closer = weakref.finalize(self, _release_both, fd, self.lock_path, self._file_cell)

    @property
    def held(self) -> bool:
        return self._fd is not None

    def follow(self) -> None:
        """Moves the identity lock to the file the path now names (after a
        save replaced it); AiDataLocked if another writer got that file first."""
        if self._fd is None:
            return
        old = self._file_cell[0]
        new = _take_identity_lock(self.path, self.target, old)
        if new != old:
            self._file_cell[0] = new
            if old is not None:
                os.close(old)

    def release(self) -> None:
        """Gives the lock up and removes the lock file; safe to call twice."""
        if self._fd is None:
            return
        self._fd = None
        self._closer()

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


def _owner_for(path: str, target: str) -> tuple[int, int] | None:
    """The owner and group the lock file should have: the target's (or, for a
    new file, its directory's); None for a target that must not be locked."""
    try:
        st = os.stat(target)
    except FileNotFoundError:
        try:
            st = os.stat(os.path.dirname(target) or ".")
        except OSError:
            return None
        return (st.st_uid, st.st_gid)
    except OSError as e:
        raise AiDataTargetError(f"cannot lock AI data file {path!r}: {e.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        raise AiDataTargetError(
            f"cannot lock AI data file {path!r}: it is {file_type(st.st_mode)}, not a regular file"
        )
    return (st.st_uid, st.st_gid)


def _take_name_lock(path: str, lock_path: str, owner: tuple[int, int] | None) -> int:
    for _ in range(_ATTEMPTS):
        fd = _open_lock_file(path, lock_path)
        try:
            if not _try_lock(fd):
                holder = _holder_pid(fd)
                who = f"process {holder}" if holder is not None else "another process"
                raise AiDataLocked(f"AI data file {path!r} is in use by {who} (lock {lock_path!r})", holder)
            if _names(lock_path, fd):
                _give_to(fd, owner)
                return fd
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)  # its holder removed it as it let go: take the new one
    raise AiDataLocked(f"AI data file {path!r} is being locked and released too fast to take its lock", None)


def _take_identity_lock(path: str, target: str, held: int | None) -> int | None:
    """A descriptor of the target holding its flock (`held` when that already
    is the target's), or None when there is no regular file to lock."""
    try:
        fd = os.open(target, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError:
        return held if held is not None else None  # missing, or unreadable: the name lock alone
    if held is not None and _same_file(fd, held):
        os.close(fd)
        return held
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            return None
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in _BUSY:
            raise AiDataLocked(
                f"AI data file {path!r} is in use by another writer, through another name "
                "(a hard link) or a lock file that was removed",
                None,
            ) from None
        raise
    return fd


def _same_file(a: int, b: int) -> bool:
    sa, sb = os.fstat(a), os.fstat(b)
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def _names(lock_path: str, fd: int) -> bool:
    """Whether `lock_path` still leads to the open file `fd`."""
    try:
        named = os.stat(lock_path, follow_symlinks=False)
    except FileNotFoundError:
        return False
    opened = os.fstat(fd)
    return (named.st_dev, named.st_ino) == (opened.st_dev, opened.st_ino)


def _give_to(fd: int, owner: tuple[int, int] | None) -> None:
    if owner is None:
        return
    st = os.fstat(fd)
    if (st.st_uid, st.st_gid) != owner:
        try:
            os.fchown(fd, *owner)
        except OSError:
            pass  # not root: it stays ours, which the owner of the target is anyway


def _release_both(fd: int, lock_path: str, file_cell: list[int | None]) -> None:
    if file_cell[0] is not None:
        os.close(file_cell[0])
        file_cell[0] = None
    _unlink_and_close(fd, lock_path)


def _unlink_and_close(fd: int, lock_path: str) -> None:
    # Removed while still locked, and only if the name is still ours.
    try:
        if _names(lock_path, fd):
            os.unlink(lock_path)
    except OSError:
        pass
    os.close(fd)  # closing the lock file's description drops the lock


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
