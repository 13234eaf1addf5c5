"""What the file tools leave on disk besides their output: the temporaries of a
tool killed mid-write (cleared by the next run), the owner, group and mode
of the file they replace, and lock files (none left over, none beside a
target they refuse)."""

from __future__ import annotations

import os
import resource
import signal
import stat
import subprocess
import sys
import textwrap

import pytest
from aidata_samples import sample, write
from flipcore.aidata import AiDataLock, inspect

# Blocks the tool inside its native work once its temporary exists, and says so.
KILLED_MID_WRITE = textwrap.dedent(
    """
    import os, sys, time
    from flipcore import aidata
    source, out, tool = sys.argv[1:4]
    directory = os.path.dirname(out)

    def hold_once_writing(done, total):
        if any(".tmp-" in name for name in os.listdir(directory)):
            print("writing", flush=True)
            time.sleep(600)

    work = {
        "repair": lambda: aidata.repair(source, out, hold_once_writing),
        "merge": lambda: aidata.merge([source, source], out, hold_once_writing),
        "prune": lambda: aidata.prune(source, out, max_bytes=5_000_000, progress=hold_once_writing),
    }
    work[tool]()
    """
)

# The command line of each tool's next run onto the same output.
NEXT_RUN = {
    "repair": ["repair", "{source}", "-o", "{out}"],
    "merge": ["merge", "{source}", "{source}", "-o", "{out}"],
    "prune": ["prune", "{source}", "--max-size", "5000000", "-o", "{out}"],
}

USER = (65534, 65533)  # an owner and group that are not the tests' own


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """About 12 MB: several of the tools' 4 MB buffers."""
    return write(tmp_path_factory.mktemp("big") / "big.bin", sample(21, 300_000))


def ai_data(*args: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "flipcore", "ai-data", *map(str, args)],
        capture_output=True,
        check=False,
        text=True,
        timeout=120,
    )


def leftovers(directory) -> list[str]:
    return sorted(name for name in os.listdir(directory) if ".tmp-" in name or name.endswith(".lock"))


@pytest.mark.parametrize("tool", sorted(NEXT_RUN))
def test_the_temporary_of_a_killed_tool_is_cleared_by_the_next_run(tmp_path, big, tool):
    source = tmp_path / "source.bin"
    os.link(big, source)
    out = tmp_path / "out.bin"
    proc = subprocess.Popen(
        [sys.executable, "-c", KILLED_MID_WRITE, str(source), str(out), tool], stdout=subprocess.PIPE, text=True
    )
    try:
        assert proc.stdout.readline() == "writing\n"
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
    left = leftovers(tmp_path)
    assert len(left) == 1 and left[0].startswith(f"out.bin.tmp-{proc.pid}-"), left
    run = ai_data(*(a.format(source=source, out=out) for a in NEXT_RUN[tool]))
    assert run.returncode == 0, run.stderr
    assert leftovers(tmp_path) == []
    assert inspect(out).kind == "ai-data"


def test_a_live_writers_temporary_is_kept(tmp_path, big):
    out = tmp_path / "out.bin"
    alive = tmp_path / f"out.bin.tmp-{os.getpid()}-7"  # this process: alive
    alive.write_bytes(b"in progress")
    assert ai_data("repair", big, "-o", out).returncode == 0
    assert leftovers(tmp_path) == [alive.name]


@pytest.mark.parametrize(
    "args",
    [
        ["repair", "{file}"],
        ["prune", "{file}", "--min-depth", "2"],
        ["merge", "{file}", "{file}", "-o", "{file}"],
    ],
    ids=["repair", "prune", "merge"],
)
def test_a_root_run_keeps_the_owner_group_and_mode_and_leaves_no_lock(tmp_path, args):
    data = sample(3, 40)
    file = write(tmp_path / "user.bin", data.encode() + b"trailing")  # something for repair to do
    os.chown(file, *USER)
    os.chmod(file, 0o640)
    run = ai_data(*(a.format(file=file) for a in args))
    assert run.returncode == 0, run.stderr
    st = os.stat(file)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (*USER, 0o640)
    assert leftovers(tmp_path) == []


def test_a_lock_file_made_by_root_belongs_to_the_files_owner(tmp_path):
    file = write(tmp_path / "user.bin", sample(3, 4))
    os.chown(file, *USER)
    with AiDataLock(file) as held:
        st = os.stat(held.lock_path)
        assert (st.st_uid, st.st_gid) == USER
    assert leftovers(tmp_path) == []


def test_a_killed_holders_lock_file_stays_usable(tmp_path):
    file = write(tmp_path / "user.bin", sample(3, 4))
    os.chown(file, *USER)
    code = (
        "import sys, os, signal; from flipcore.aidata import AiDataLock; "
        "held = AiDataLock(sys.argv[1]); os.kill(os.getpid(), signal.SIGKILL)"
    )
    killed = subprocess.run([sys.executable, "-c", code, str(file)], check=False, timeout=60)
    assert killed.returncode == -signal.SIGKILL
    st = os.stat(str(file) + ".lock")  # left behind by the kill
    assert (st.st_uid, st.st_gid) == USER and st.st_mode & stat.S_IWUSR
    with AiDataLock(file):
        pass
    assert leftovers(tmp_path) == []


def make_fifo(path):
    os.mkfifo(path)


def make_directory(path):
    path.mkdir()


def make_readme(path):
    path.write_text("# notes\n")


@pytest.mark.parametrize("make", [make_fifo, make_directory, make_readme], ids=["fifo", "directory", "readme"])
def test_a_refused_target_gets_no_lock_file(tmp_path, make):
    source = write(tmp_path / "source.bin", sample(4, 10))
    target = tmp_path / "target"
    make(target)
    for args in (["prune", source, "--min-depth", "1", "-o", target], ["merge", source, "-o", target]):
        run = ai_data(*args)
        assert run.returncode == 1 and len(run.stderr.strip().splitlines()) == 1, run.stderr
    assert leftovers(tmp_path) == []


def test_a_failed_merge_leaves_no_lock_file(tmp_path):
    one = write(tmp_path / "one.bin", sample(4, 10))
    other = write(tmp_path / "other.bin", sample(5, 10))  # other keys
    run = ai_data("merge", one, other, "-o", tmp_path / "m.bin")
    assert run.returncode == 1 and "differ" in run.stderr
    assert leftovers(tmp_path) == [] and not (tmp_path / "m.bin").exists()


# ------------------------------------------------------- sparse hostile input

MEMORY_LIMIT = 2 << 30  # far below what reading the holes as records took
OUTPUT_LIMIT = 64 << 20  # far below the holes' apparent size


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    resource.setrlimit(resource.RLIMIT_FSIZE, (OUTPUT_LIMIT, OUTPUT_LIMIT))


def run_limited(*args: object) -> tuple[int, str, str, int]:
    """Exit status, output, errors and peak memory (bytes) of one ai-data run."""
    proc = subprocess.Popen(
        [sys.executable, "-m", "flipcore", "ai-data", *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=limited,
    )
    out, err = proc.stdout.read(), proc.stderr.read()
    proc.stdout.close()
    proc.stderr.close()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out, err, usage.ru_maxrss * 1024


@pytest.fixture
def sparse(tmp_path):
    """A few real records declaring two billion, then 10 GB of hole."""
    data = sample(6, 20)
    path = write(tmp_path / "sparse.bin", data.header(count=2**31) + b"".join(r.encode() for r in data.records))
    os.truncate(path, 10 << 30)
    if os.stat(path).st_blocks * 512 > 1 << 20:
        pytest.skip("this file system does not keep holes")
    return path


# Under a memory limit, which the sanitizers' shadow memory cannot live with.
@pytest.mark.memory
def test_repair_of_a_sparse_file_writes_only_what_is_on_disk(tmp_path, sparse):
    out = tmp_path / "out.bin"
    status, said, errors, peak = run_limited("repair", sparse, "-o", out)
    assert status == 0, errors
    print(f"repair of a 10 GB sparse file: peak memory {peak / 1e6:.0f} MB, wrote {out.stat().st_size:,} bytes")
    assert "a hole, not on disk" in said
    assert out.stat().st_size <= os.stat(sparse).st_blocks * 512
    assert inspect(out).kind == "ai-data"


# Under a memory limit, which the sanitizers' shadow memory cannot live with.
@pytest.mark.memory
def test_merge_refuses_a_sparse_file_within_bounded_memory(tmp_path, sparse):
    status, said, errors, peak = run_limited("merge", sparse, sparse, "-o", tmp_path / "m.bin")
    print(f"merge of a 10 GB sparse file: peak memory {peak / 1e6:.0f} MB")
    assert status == 1 and "a hole, not on disk" in errors and len(errors.strip().splitlines()) == 1, errors
    assert not (tmp_path / "m.bin").exists() and leftovers(tmp_path) == []
