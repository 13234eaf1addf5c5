"""What save does to what is already at its target: a regular file keeps its
owner, group and mode; a device, FIFO or socket stays what it is; stale
temporary files of dead saves are cleared, live ones never touched.

Every node here is made inside tmp_path (the tests run as root; the character
device is a copy of the null device's numbers, so writing to it is harmless)."""

from __future__ import annotations

import errno
import fcntl
import os
import socket
import stat
import subprocess
from pathlib import Path

import pytest

import _flipcore

AS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to make nodes and give files away")


@pytest.fixture
def expected(tmp_path) -> bytes:
    """What a save writes now, as written to a fresh regular file."""
    _flipcore.init(str(tmp_path / "missing"))
    _flipcore.minimax_moves(start_board(), 1, 2, float("-inf"), float("inf"))
    reference = tmp_path / "reference.bin"
    _flipcore.save(str(reference))
    data = reference.read_bytes()
    reference.unlink()
    return data


def start_board() -> list[list[int]]:
    board = [[0] * 8 for _ in range(8)]
    board[3][3] = board[4][4] = 2
    board[3][4] = board[4][3] = 1
    return board


def names(directory: Path) -> list[str]:
    return sorted(os.listdir(directory))


# ------------------------------------------------------- owner, group, mode


@AS_ROOT
@pytest.mark.parametrize("mode", [0o640, 0o600, 0o2664], ids=oct)
def test_save_over_a_users_file_keeps_its_owner_group_and_mode(tmp_path, expected, mode):
    target = tmp_path / "ai.bin"
    target.write_bytes(b"the user's old table")
    os.chown(target, 1234, 5678)
    target.chmod(mode)  # after the chown, which clears the set-group-id bit
    _flipcore.save(str(target))
    st = target.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (1234, 5678, mode)
    assert target.read_bytes() == expected
    assert names(tmp_path) == ["ai.bin"]


@AS_ROOT
def test_a_new_file_belongs_to_the_saver(tmp_path, expected):
    target = tmp_path / "new.bin"
    _flipcore.save(str(target))
    st = target.stat()
    assert (st.st_uid, st.st_gid) == (os.geteuid(), os.getegid())
    assert target.read_bytes() == expected


# ------------------------------------------------------ stale temporaries


def dead_pid() -> int:
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_stale_temporaries_of_dead_saves_are_removed_and_live_ones_kept(tmp_path, expected):
    target = tmp_path / "ai.bin"
    target.write_bytes(b"old")
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        dead = dead_pid()
        stale = [f"ai.bin.tmp-{dead}-1", f"ai.bin.tmp-{dead}-17"]
        kept = [
            f"ai.bin.tmp-{sleeper.pid}-1",  # a save still running in another process
            f"ai.bin.tmp-{os.getpid()}-999",  # this process's own
            f"other.bin.tmp-{dead}-1",  # another target's
            f"ai.bin.tmp-{dead}-1.keep",  # not a temporary's name
            f"ai.bin.tmp-{dead}",
            f"ai.bin.tmp--{dead}-1",
            "ai.bin.tmp-x-1",
        ]
        for name in stale + kept:
            (tmp_path / name).write_bytes(b"partial table")
        locked = tmp_path / f"ai.bin.tmp-{dead}-2"  # a writer in another pid namespace
        locked.write_bytes(b"partial table")
        (tmp_path / f"ai.bin.tmp-{dead}-3").mkdir()  # not a file
        with open(locked, "rb") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            _flipcore.save(str(target))
        assert names(tmp_path) == sorted(["ai.bin", locked.name, f"ai.bin.tmp-{dead}-3", *kept])
        assert target.read_bytes() == expected
        for name in kept:
            assert (tmp_path / name).read_bytes() == b"partial table"
    finally:
        sleeper.kill()
        sleeper.wait()


def test_stale_temporaries_are_found_through_a_symlink(tmp_path, expected):
    # The temporaries sit beside the link's target, where the save writes.
    (tmp_path / "real").mkdir()
    link = tmp_path / "link.bin"
    link.symlink_to(Path("real") / "ai.bin")
    stale = tmp_path / "real" / f"ai.bin.tmp-{dead_pid()}-1"
    stale.write_bytes(b"partial")
    _flipcore.save(str(link))
    assert names(tmp_path / "real") == ["ai.bin"]
    assert (tmp_path / "real" / "ai.bin").read_bytes() == expected


# ------------------------------------------- targets that are not regular files


def kind_of(path: Path) -> str:
    mode = path.lstat().st_mode
    for name, test in (("chr", stat.S_ISCHR), ("fifo", stat.S_ISFIFO), ("sock", stat.S_ISSOCK),
                       ("dir", stat.S_ISDIR), ("reg", stat.S_ISREG)):
        if test(mode):
            return name
    return "other"


@AS_ROOT
def test_a_device_stays_a_device(tmp_path, expected):
    node = tmp_path / "null"
    os.mknod(node, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    link = tmp_path / "link"
    link.symlink_to("null")
    for path in (node, link):
        _flipcore.save(str(path))
        assert kind_of(node) == "chr" and node.stat().st_rdev == os.makedev(1, 3)
    assert names(tmp_path) == ["link", "null"]


def test_a_fifo_stays_a_fifo_and_its_reader_gets_the_file(tmp_path, expected):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = tmp_path / "received.bin"
    # A reader in another process: this one holds the interpreter lock while it saves.
    with open(received, "wb") as out:
        reader = subprocess.Popen(["cat", str(fifo)], stdout=out)
        try:
            _flipcore.save(str(fifo))
            reader.wait(timeout=10)
        finally:
            if reader.poll() is None:  # the FIFO was replaced: cat waits for a writer
                reader.kill()
                reader.wait()
    assert kind_of(fifo) == "fifo"
    assert received.read_bytes() == expected
    assert names(tmp_path) == ["pipe", "received.bin"]


def test_a_socket_cannot_be_opened_and_stays(tmp_path):
    path = tmp_path / "sock"
    with socket.socket(socket.AF_UNIX) as server:
        server.bind(str(path))
        with pytest.raises(OSError) as caught:
            _flipcore.save(str(path))
    assert caught.value.errno == errno.ENXIO and caught.value.filename == str(path)
    assert kind_of(path) == "sock"
    assert names(tmp_path) == ["sock"]


def test_a_directory_through_a_symlink_is_refused(tmp_path):
    (tmp_path / "dir").mkdir()
    (tmp_path / "link").symlink_to("dir")
    with pytest.raises(IsADirectoryError):
        _flipcore.save(str(tmp_path / "link"))
    assert names(tmp_path) == ["dir", "link"] and names(tmp_path / "dir") == []
