"""check_target over hostile AI data paths: for each, the outcome, the message,
and the target byte for byte as it was (and still of the same file type)."""

from __future__ import annotations

import hashlib
import os
import stat
import subprocess
import sys
from pathlib import Path

import pytest
from aidata_samples import sample
from flipcore.aidata import AiDataTargetError, check_target

GOOD = sample(8, 40).encode()
README = b"# flipcore\n\nA Reversi engine with a persistent table.\n" * 20
NOISE = hashlib.sha256(b"noise").digest() * 160  # 5120 bytes that start with no magic


def make_regular(content: bytes):
    def make(path: Path) -> None:
        path.write_bytes(content)

    return make


def make_fifo(path: Path) -> None:
    os.mkfifo(path)


def make_device(path: Path) -> None:
    os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # a null device, private to the test


def make_directory(path: Path) -> None:
    path.mkdir()
    (path / "inside").write_bytes(b"x")


def make_nothing(path: Path) -> None:
    pass


# (name, how to make it, error message fragment or None when usable, kind when usable)
TARGETS = [
    ("readme", make_regular(README), "not an AI data file (it starts with b'# flipcore", None),
    ("random bytes", make_regular(NOISE), "not an AI data file", None),
    ("truncated AI data", make_regular(GOOD[:-7]), "ai-data repair", None),
    ("cut header", make_regular(GOOD[:500]), "inside the 1062-byte header; its keys are lost", None),
    ("device", make_device, "a character device, not a regular file", None),
    ("fifo", make_fifo, "a FIFO, not a regular file", None),
    ("directory", make_directory, "a directory, not a regular file", None),
    ("intact AI data", make_regular(GOOD), None, "ai-data"),
    ("empty file", make_regular(b""), None, "empty"),
    ("missing", make_nothing, None, "missing"),
]


def snapshot(path: Path):
    """What the test compares before and after: file type and bytes (for a
    directory its listing, for a FIFO or device only the type and numbers)."""
    if not os.path.lexists(path):
        return None
    st = os.lstat(path)
    if stat.S_ISREG(st.st_mode):
        return ("file", path.read_bytes(), st.st_mode)
    if stat.S_ISDIR(st.st_mode):
        return ("dir", sorted(os.listdir(path)))
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    return ("special", stat.S_IFMT(st.st_mode), st.st_rdev)


@pytest.mark.parametrize("via_symlink", [False, True], ids=["direct", "symlink"])
@pytest.mark.parametrize("write", [False, True], ids=["read", "write"])
@pytest.mark.parametrize("name, make, error, kind", TARGETS, ids=[t[0] for t in TARGETS])
def test_hostile_targets(tmp_path, name, make, error, kind, write, via_symlink):
    real = tmp_path / "target"
    make(real)
    path = tmp_path / "link" if via_symlink else real
    if via_symlink:
        path.symlink_to(real)
    before = (snapshot(real), snapshot(path), sorted(os.listdir(tmp_path)))
    if error is None:
        assert check_target(path, write=write).kind == kind
    else:
        with pytest.raises(AiDataTargetError) as refused:
            check_target(path, write=write)
        message = str(refused.value)
        assert error in message and str(path) in message and "\n" not in message
    assert (snapshot(real), snapshot(path), sorted(os.listdir(tmp_path))) == before


def test_empty_path_is_refused():
    with pytest.raises(AiDataTargetError, match="empty"):
        check_target("", write=False)


def test_a_path_below_a_regular_file(tmp_path):
    (tmp_path / "file").write_bytes(b"data")
    for write in (False, True):
        with pytest.raises(AiDataTargetError, match="not a directory"):
            check_target(tmp_path / "file" / "ai.bin", write=write)
    assert (tmp_path / "file").read_bytes() == b"data"


def test_a_missing_directory_is_fine_when_it_can_be_made_and_is_not_made(tmp_path):
    target = tmp_path / "a" / "b" / "ai.bin"
    assert check_target(target, write=True).kind == "missing"
    assert not (tmp_path / "a").exists()


def test_a_symlink_loop_is_refused(tmp_path):
    (tmp_path / "x").symlink_to("y")
    (tmp_path / "y").symlink_to("x")
    with pytest.raises(AiDataTargetError, match="'.*x'"):
        check_target(tmp_path / "x", write=False)


CHECK_AS_NOBODY = """
import os, sys
os.setgid(65534); os.setuid(65534)
from flipcore.aidata import AiDataTargetError, check_target
for path, write in ((sys.argv[1], False), (sys.argv[2], True), (sys.argv[3], True), (sys.argv[4], False)):
    try:
        print("usable", check_target(path, write=write).kind)
    except AiDataTargetError as e:
        print("refused", e)
"""


@pytest.fixture
def open_tmp_path():
    """A temporary directory that another user can reach (pytest's are private)."""
    import shutil
    import tempfile

    path = Path(tempfile.mkdtemp(prefix="flipcore-aidata-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path)


def readable_copy_of_the_package(into: Path) -> str:
    """A copy of the package and its native modules that any user can import
    (the checkout may sit in a directory only root can enter)."""
    import shutil

    import _flipcore
    import _flipcore_aidata
    import _flipcore_rules

    import flipcore

    lib = into / "lib"
    shutil.copytree(Path(flipcore.__file__).parent, lib / "flipcore", ignore=shutil.ignore_patterns("__pycache__"))
    for module in (_flipcore, _flipcore_aidata, _flipcore_rules):
        shutil.copy2(str(module.__file__), lib)
    for entry in (lib, *lib.rglob("*")):
        entry.chmod(0o755 if entry.is_dir() else 0o644)
    return str(lib)


@pytest.mark.skipif(os.geteuid() != 0, reason="switches to an unprivileged user")
def test_unreadable_file_and_unwritable_directory_as_an_unprivileged_user(open_tmp_path):
    tmp_path = open_tmp_path
    unreadable = tmp_path / "secret.bin"
    unreadable.write_bytes(GOOD)
    unreadable.chmod(0o600)  # root's, not readable by the user
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o555)
    locked.chmod(0o555)
    existing = locked / "ai.bin"
    existing.write_bytes(GOOD)
    existing.chmod(0o644)
    out = subprocess.run(
        [sys.executable, "-c", CHECK_AS_NOBODY, str(unreadable), str(locked / "new.bin"), str(existing), str(existing)],
        capture_output=True,
        check=False,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONPATH": readable_copy_of_the_package(tmp_path)},
    )
    lines = out.stdout.splitlines()
    assert len(lines) == 4, out.stderr
    assert lines[0].startswith("refused") and "cannot be read" in lines[0] and str(unreadable) in lines[0]
    assert lines[1].startswith("refused") and "not writable" in lines[1]
    assert lines[2].startswith("refused") and "not writable" in lines[2]
    assert lines[3] == "usable ai-data"  # reading is all a read-only engine needs
    assert unreadable.read_bytes() == GOOD and existing.read_bytes() == GOOD
    assert sorted(os.listdir(locked)) == ["ai.bin"]
