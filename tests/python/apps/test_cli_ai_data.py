"""`--ai-data` targets a user can hand the command line by mistake: each is
refused in one line with exit status 2 before any game starts, and every
file around it is left exactly as it was. Also: two games on one file, and a
file whose answers break the rules, in analyze, play and selfplay."""

import os
import re
import shutil
import stat
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest
from flipcore import replay_record, start_position
from aidata_samples import file_answering

import aidata
from aidata import keys_from_seed, record

# The prompt or greeting of each command: none of it may appear when the
# target is refused, since the check comes before the game.
STARTED = ("You play", "your move>", "engine (depth", "best for")


def flipcore(*args: str, stdin: str = "", cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "flipcore", *args],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=60,
        cwd=cwd,
        check=False,
    )


def snapshot(root: Path) -> dict[str, tuple[object, ...]]:
    """Everything under `root`, byte for byte: each entry's kind and content
    (a file's bytes, a link's target, a device's numbers, a directory's mode)."""
    state: dict[str, tuple[object, ...]] = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            info = path.lstat()
            relative = str(path.relative_to(root))
            if stat.S_ISLNK(info.st_mode):
                state[relative] = ("link", os.readlink(path))
            elif stat.S_ISREG(info.st_mode):
                state[relative] = ("file", info.st_mode, path.read_bytes())
            elif stat.S_ISDIR(info.st_mode):
                state[relative] = ("dir", info.st_mode)
            else:
                state[relative] = ("special", info.st_mode, info.st_rdev)
    return state


def ai_data_file(path: Path) -> Path:
    """A complete AI data file of the engine's own making."""
    run = flipcore("analyze", "--depth", "3", "--ai-data", str(path))
    assert run.returncode == 0, run.stderr
    return path


README = b"# flipcore\n\nA Reversi (Othello) engine for Python.\n"


def make_text(d: Path) -> Path:
    (d / "README.md").write_bytes(README)
    return d / "README.md"


def make_random(d: Path) -> Path:
    (d / "noise.bin").write_bytes(bytes((i * 7919 + 13) % 251 for i in range(5000)))
    return d / "noise.bin"


def make_truncated(d: Path) -> Path:
    path = ai_data_file(d / "cut.bin")
    path.write_bytes(path.read_bytes()[:-1])
    return path


def make_device(d: Path) -> Path:
    os.mknod(d / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # the numbers of the null device
    return d / "null"


def make_fifo(d: Path) -> Path:
    os.mkfifo(d / "fifo")
    return d / "fifo"


def make_directory(d: Path) -> Path:
    (d / "folder").mkdir()
    (d / "folder" / "kept.txt").write_bytes(b"kept")
    return d / "folder"


def make_unwritable(d: Path) -> Path:
    # Running as root, permissions stop nothing; a regular file where the
    # directory should be does.
    (d / "plain").write_bytes(b"a file, not a directory")
    return d / "plain" / "ai-data.bin"


def linked(make: Callable[[Path], Path]) -> Callable[[Path], Path]:
    def make_link(d: Path) -> Path:
        target = make(d)
        (d / "link").symlink_to(target)
        return d / "link"

    return make_link


# name, maker, words the one-line message must hold
HOSTILE = [
    ("text", make_text, ["not an AI data file", "starts with b'# flipcore"]),
    ("random-bytes", make_random, ["not an AI data file"]),
    ("truncated", make_truncated, ["damaged", "python -m flipcore ai-data repair"]),
    ("device", make_device, ["character device", "not a regular file"]),
    ("fifo", make_fifo, ["not a regular file"]),
    ("directory", make_directory, ["directory"]),
    ("unwritable", make_unwritable, ["not a directory"]),
]
HOSTILE += [(f"link-to-{name}", linked(make), words) for name, make, words in HOSTILE]

COMMANDS = {
    "play": (["play", "--depth", "1"], "quit\n"),
    "selfplay": (["selfplay", "--games", "1", "--depth", "1", "--seed", "1"], ""),
    "analyze": (["analyze", "--depth", "1"], ""),
}


def refused(run: subprocess.CompletedProcess[str], command: str) -> str:
    """The one-line message of a target refused before the command started."""
    assert run.returncode == 2, (run.stdout, run.stderr)
    assert not any(word in run.stdout for word in STARTED), run.stdout
    assert "Traceback" not in run.stderr
    lines = run.stderr.splitlines()
    assert len(lines) == 1, run.stderr
    assert lines[0].startswith(f"python -m flipcore {command}: error: ")
    return lines[0]


@pytest.mark.parametrize("name, make, words", HOSTILE, ids=[name for name, _, _ in HOSTILE])
@pytest.mark.parametrize("no_save", [False, True], ids=["saving", "no-save"])
def test_a_hostile_target_is_refused_and_left_as_it_was(tmp_path, name, make, words, no_save):
    target = make(tmp_path)
    before = snapshot(tmp_path)
    args, stdin = COMMANDS["play"]
    run = flipcore(*args, "--ai-data", str(target), *(["--no-save"] if no_save else []), stdin=stdin)
    message = refused(run, "play")
    assert str(target) in message
    for word in words:
        assert word in message
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_every_command_checks_its_target_first(tmp_path, command):
    target = make_text(tmp_path)
    args, stdin = COMMANDS[command]
    message = refused(flipcore(*args, "--ai-data", str(target), stdin=stdin), command)
    assert "not an AI data file" in message
    assert target.read_bytes() == README


def test_an_empty_path_names_no_file(tmp_path):
    before = snapshot(tmp_path)
    message = refused(flipcore("play", "--ai-data", "", stdin="quit\n", cwd=tmp_path), "play")
    assert message.endswith("--ai-data '' names no file")
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("content", [None, b""], ids=["missing", "empty"])
def test_a_missing_or_empty_file_starts_fresh(tmp_path, content):
    path = tmp_path / "ai-data.bin"
    if content is not None:
        path.write_bytes(content)
    run = flipcore("play", "--depth", "1", "--side", "O", "--ai-data", str(path), stdin="quit\n")
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[0].startswith(f"AI data: {path} (")
    assert len(aidata.read(path).records) > 0


def test_a_symlink_to_a_missing_file_writes_through_the_link(tmp_path):
    (tmp_path / "link").symlink_to(tmp_path / "real.bin")
    run = flipcore("play", "--depth", "1", "--side", "O", "--ai-data", str(tmp_path / "link"), stdin="quit\n")
    assert run.returncode == 0, run.stderr
    assert os.readlink(tmp_path / "link") == str(tmp_path / "real.bin")
    assert len(aidata.read(tmp_path / "real.bin").records) > 0


def test_the_game_names_its_file_size_and_entries(tmp_path):
    path = ai_data_file(tmp_path / "ai-data.bin")
    entries = len(aidata.read(path).records)
    described = f"AI data: {path}, {path.stat().st_size / 1000:.1f} kB, {entries:,} entries"
    for budget, said in [(None, "256.0 MB"), ("1.5G", "1.5 GB"), ("none", "unlimited")]:
        chosen = () if budget is None else ("--ai-data-budget", budget)
        run = flipcore("play", "--depth", "1", "--ai-data", str(path), *chosen, stdin="quit\n")
        assert run.stdout.splitlines()[0] == f"{described}, budget {said}"
    read_only = flipcore("play", "--no-save", "--ai-data", str(path), stdin="quit\n")
    assert read_only.stdout.splitlines()[0] == described + " (read-only: --no-save)"


def test_quitting_without_a_search_leaves_the_file_alone(tmp_path):
    path = ai_data_file(tmp_path / "ai-data.bin")
    before = path.stat()
    run = flipcore("play", "--depth", "1", "--ai-data", str(path), stdin="quit\n")
    assert run.returncode == 0
    assert path.stat().st_mtime_ns == before.st_mtime_ns


# ---------------------------------------------------------- two on one file


def parent_of(pid: int) -> int:
    """The parent's pid of process `pid`, from /proc."""
    fields = Path(f"/proc/{pid}/stat").read_text()
    return int(fields.rsplit(")", 1)[1].split()[1])


def test_a_second_game_on_a_file_in_use_is_refused(tmp_path):
    path = ai_data_file(tmp_path / "ai-data.bin")
    first = subprocess.Popen(
        [sys.executable, "-m", "flipcore", "play", "--depth", "1", "--ai-data", str(path)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    try:
        assert first.stdout is not None and first.stdout.readline().startswith("AI data: ")
        before = snapshot(tmp_path)
        message = refused(flipcore("play", "--depth", "1", "--ai-data", str(path), stdin="f5\nquit\n"), "play")
        # The game's worker process holds the file for it.
        holder = int(re.search(r"in use by process (\d+)", message).group(1))
        assert holder == first.pid or parent_of(holder) == first.pid
        assert snapshot(tmp_path) == before
        reader = flipcore("analyze", "--depth", "2", "--no-save", "--ai-data", str(path))
        assert reader.returncode == 0, reader.stderr
        assert snapshot(tmp_path) == before
    finally:
        out, err = first.communicate("f5\nquit\n", timeout=60)
    assert first.returncode == 0, err
    assert "Game left after 2 moves" in out


# --------------------------------------------------- answers against the rules


@pytest.mark.parametrize(
    "command",
    [
        ["analyze", "--depth", "2"],
        ["play", "--depth", "2", "--side", "O"],  # the engine, X, opens
        ["selfplay", "--games", "1", "--depth", "2", "--opponent", "greedy"],  # the engine is X in game 1
    ],
    ids=["analyze", "play", "selfplay"],
)
@pytest.mark.parametrize("moves, what", [([(0, 0)], "a1, which is not a legal move"), ([(99, -7)], "(99, -7)")])
def test_a_file_answering_against_the_rules_is_named(tmp_path, command, moves, what):
    path = tmp_path / "ai-data.bin"
    content = file_answering(path, start_position(), moves)
    run = flipcore(*command, "--ai-data", str(path), stdin="quit\n")
    assert run.returncode == 2, (run.stdout, run.stderr)
    assert "Traceback" not in run.stderr
    (line,) = run.stderr.splitlines()
    assert line.startswith(f"python -m flipcore {command[0]}: error: the AI data file {path} is damaged: ")
    assert what in line and "ai-data verify" in line
    assert path.read_bytes() == content


def test_analyze_all_checks_every_childs_answer(tmp_path):
    path = tmp_path / "ai-data.bin"
    data = keys_from_seed(9)
    from aidata_samples import position_key

    child = replay_record("f5").position
    data.records = [record(position_key(data, child), 0.5, "E", 30, [(0, 7)])]
    path.write_bytes(data.encode())
    run = flipcore("analyze", "--depth", "2", "--all", "--ai-data", str(path))
    assert run.returncode == 2
    assert "a8, which is not a legal move" in run.stderr


# ------------------------------------------------------------------ depths


@pytest.mark.parametrize(
    "args",
    [
        ["analyze", "--depth", "2147483648"],
        ["analyze", "--depth", "99"],
        ["analyze", "--depth", "65"],
        ["analyze", "--depth", "0"],
        ["play", "--depth", "99"],
        ["selfplay", "--depth", "65"],
        ["selfplay", "--opponent", "engine", "--opponent-depth", "100"],
    ],
)
def test_depths_beyond_64_are_usage_errors(tmp_path, args):
    run = flipcore(*args, "--ai-data", str(tmp_path / "ai-data.bin"))
    assert run.returncode == 2
    assert "the depth must be a whole number from 1 to 64" in run.stderr
    assert "Traceback" not in run.stderr
    assert list(tmp_path.iterdir()) == []


def test_depth_64_is_accepted(tmp_path):
    board = "XXXXXXXX" * 4 + "OOOOOOOO" * 3 + "OOOOO---"
    run = flipcore(
        "analyze", "--board", board, "--to-move", "X", "--depth", "64", "--exact-empties", "0",
        "--ai-data", str(tmp_path / "a.bin"),
    )
    assert run.returncode == 0, run.stderr
    assert "depth 64" in run.stdout


def test_a_save_that_fails_says_so_in_one_line(tmp_path):
    # The file's directory is replaced by a plain file during the game, so the
    # save at the end cannot write; the game's own output is not lost.
    folder = tmp_path / "data"
    game = subprocess.Popen(
        [sys.executable, "-m", "flipcore", "play", "--depth", "1", "--ai-data", str(folder / "ai-data.bin")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    try:
        assert game.stdout is not None and game.stdout.readline().startswith("AI data: ")
        shutil.rmtree(folder)
        folder.write_bytes(b"in the way")
        out, err = game.communicate("f5\nquit\n", timeout=60)
    finally:
        if game.poll() is None:
            game.kill()
            game.wait()
    assert game.returncode == 1
    (line,) = err.splitlines()
    assert line.startswith("python -m flipcore play: error: [Errno 17] could not save the AI data to ")
    assert str(folder) in line
    assert "Game left after 2 moves" in out
    assert folder.read_bytes() == b"in the way"
