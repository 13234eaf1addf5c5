"""`python -m flipcore` driven as a user drives it: arguments, stdin, output
and exit status. Every run gets its own AI data file under tmp_path."""

import re
import subprocess
import sys

import pytest

import aidata
from flipcore import disc_counts, is_game_over, replay_record


def flipcore(*args: str, stdin: str = "", timeout: float = 60) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "flipcore", *args],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def ai_data(tmp_path):
    return tmp_path / "ai-data.bin"


# play has its own tests: test_play.py


# ------------------------------------------------------------------- selfplay


def test_selfplay_against_greedy(ai_data):
    run = flipcore(
        *("selfplay", "--games", "2", "--opponent", "greedy", "--depth", "1", "--seed", "5"),
        *("--ai-data", str(ai_data)),
    )
    assert run.returncode == 0, run.stderr
    games = re.findall(r"^game (\d): engine (X|O) \S+: (\S+) (.*)$", run.stdout, re.M)
    assert [(n, side) for n, side, _, _ in games] == [("1", "X"), ("2", "O")]
    for _, _, record, outcome in games:
        position = replay_record(record).position
        assert is_game_over(position)
        ones, twos = disc_counts(position)
        assert outcome.startswith(f"X {ones} - O {twos}, ")
    tally = re.search(r"result: (\d+) wins, (\d+) draws, (\d+) losses", run.stdout)
    assert sum(map(int, tally.groups())) == 2
    assert re.search(r"average disc differential: [-+]\d+\.\d\d", run.stdout)
    assert re.search(r"time per engine move: average \d+\.\d+ s, longest \d+\.\d+ s", run.stdout)
    before, after = map(int, re.search(r"table size: (\d+) -> (\d+) positions", run.stdout).groups())
    assert before == 0 < after == len(aidata.read(ai_data).records)
    assert run.stderr == ""  # no progress lines for two games


def test_selfplay_random_is_repeatable_and_reports_progress(tmp_path):
    def games(name):
        run = flipcore(
            *("selfplay", "--games", "4", "--depth", "1", "--seed", "11"),
            *("--ai-data", str(tmp_path / name), "--no-save"),
        )
        assert run.returncode == 0
        assert "[4/4]" in run.stderr
        return re.findall(r"^game \d: .*$", run.stdout, re.M)

    first = games("a.bin")
    assert len(first) == 4 and first == games("b.bin")
    assert not (tmp_path / "a.bin").exists()


def test_selfplay_engine_against_engine(ai_data):
    run = flipcore(
        *("selfplay", "--games", "1", "--opponent", "engine", "--depth", "2", "--opponent-depth", "1"),
        *("--ai-data", str(ai_data)),
    )
    assert run.returncode == 0
    assert "engine (depth 2) against engine (depth 1)" in run.stdout


# -------------------------------------------------------------------- analyze


def test_analyze_the_start(ai_data):
    run = flipcore("analyze", "--depth", "2", "--all", "--ai-data", str(ai_data))
    assert run.returncode == 0
    best = re.search(r"best for X \(black\): (.*)  value ([-+]\d+\.\d\d)  depth 2  \d+\.\d+ s", run.stdout)
    assert best.group(1) == "d3 c4 f5 e6"
    listed = re.findall(r"^  ([a-h][1-8])  ([-+]\d+\.\d\d)$", run.stdout, re.M)
    assert listed == [(m, best.group(2)) for m in ("d3", "c4", "f5", "e6")]


def test_analyze_a_record_within_a_time_budget(ai_data):
    run = flipcore("analyze", "--moves", "f5d6c3", "--seconds", "0.2", "--all", "--ai-data", str(ai_data))
    assert run.returncode == 0
    best = re.search(r"best for O \(white\): (\S+).*depth (\d+)", run.stdout)
    assert int(best.group(2)) >= 1
    listed = re.findall(r"^  ([a-h][1-8])  ([-+]\d+\.\d\d)$", run.stdout, re.M)
    assert sorted(m for m, _ in listed) == ["d3", "f3", "f4", "g5"]
    values = [float(v) for _, v in listed]
    assert values == sorted(values)  # O minimises: best first is lowest first
    # The best move need not come first here: the budget's search goes on into a
    # deeper depth that the deadline stops, and the table answers the listing's
    # shallower searches from what that depth stored, bounds included. At a fixed
    # depth they agree (test_analyze_lists_only_verified_ties).
    assert best.group(1) in dict(listed)


def test_analyze_a_board_where_the_side_to_move_passes(ai_data):
    board = "XXO" + "." * 61
    run = flipcore("analyze", "--board", board, "--to-move", "O", "--depth", "3", "--ai-data", str(ai_data))
    assert run.returncode == 0
    assert "O (white) has no legal move and passes." in run.stdout
    assert re.search(r"best for X \(black\): d1 ", run.stdout)


def test_analyze_lists_only_verified_ties(ai_data):
    # After f5 the search lists f6, f4 and d6 at depth 13, but only f6 has the value.
    run = flipcore("analyze", "--moves", "f5", "--depth", "13", "--all", "--ai-data", str(ai_data))
    assert run.returncode == 0, run.stderr
    best = re.search(r"best for O \(white\): (\S+(?: \S+)*)  value ([-+]\d+\.\d\d)  depth 13 ", run.stdout)
    values = dict(re.findall(r"^  ([a-h][1-8])  ([-+]\d+\.\d\d)$", run.stdout, re.M))
    assert best.group(1).split() == [m for m, v in values.items() if v == best.group(2)] == ["f6"]
    assert re.search(r"only bounded at that value: f4 d6$", run.stdout, re.M)
    line = re.search(r"^  line: (.*)$", run.stdout, re.M).group(1).split()
    assert line[0] == "f6" and len(line) == 13
    replay_record("f5" + "".join(line))


def test_analyze_a_finished_game(ai_data):
    run = flipcore("analyze", "--moves", "e6f4e3f6g5d6e7f5c5", "--ai-data", str(ai_data))
    assert run.returncode == 0
    assert "The game is over: X (black) wins 64-0 (13-0 on the board, 51 empty squares given to the winner)." in run.stdout


# ---------------------------------------------------------------- bad usage


@pytest.mark.parametrize(
    "args, message",
    [
        (["play", "--depth", "-1"], "the depth must be a whole number from 1 to 64, not -1"),
        (["play", "--depth", "x"], "is not a depth"),
        (["play", "--side", "purple"], "is not a side"),
        (["selfplay", "--opponent", "bogus"], "invalid choice"),
        (["selfplay", "--games", "0"], "must be at least 1"),
        (["analyze", "--moves", "f5z9"], "move 2 'z9' is not a square"),
        (["analyze", "--moves", "f5f5"], "move 2 'f5' is not legal for side 2"),
        (["analyze", "--board", "." * 64], "--board needs --to-move"),
        (["analyze", "--board", "." * 63, "--to-move", "X"], "64 squares"),
        (["analyze", "--moves", "f5", "--to-move", "X"], "--to-move goes with --board"),
        (["analyze", "--moves", "f5", "--board", "." * 64], "not allowed with"),
        (["analyze", "--depth", "2", "--seconds", "1"], "not allowed with"),
        (["analyze", "--seconds", "0"], "must be positive"),
    ],
)
def test_bad_usage_exits_2_with_a_message(ai_data, args, message):
    run = flipcore(*args, "--ai-data", str(ai_data))
    assert run.returncode == 2
    assert message in run.stderr
    assert "Traceback" not in run.stderr
    assert not ai_data.exists()


@pytest.mark.parametrize("args, message", [([], "required"), (["bogus"], "invalid choice")])
def test_a_missing_or_unknown_command_exits_2(args, message):
    run = flipcore(*args)
    assert run.returncode == 2
    assert message in run.stderr


@pytest.mark.parametrize("command", [[], ["play"], ["selfplay"], ["analyze"]])
def test_help(command):
    run = flipcore(*command, "--help")
    assert run.returncode == 0
    assert run.stdout.startswith("usage: python -m flipcore")
