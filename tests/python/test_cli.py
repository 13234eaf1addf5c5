"""`python -m flipcore` driven as a user drives it: arguments, stdin, output
and exit status. Every run gets its own AI data file under tmp_path."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest

import aidata
from flipcore import disc_counts, is_game_over, replay_record, square_name

ALL_SQUARES = [square_name((col, row)) for row in range(8) for col in range(8)]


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


def play(ai_data, *lines: str, args=("--depth", "2")) -> subprocess.CompletedProcess[str]:
    run = flipcore("play", "--ai-data", str(ai_data), *args, stdin="".join(f"{line}\n" for line in lines))
    assert "Traceback" not in run.stderr, run.stderr
    return run


def left_record(output: str) -> str:
    match = re.search(r"Game left after \d+ moves: (\S+)", output)
    assert match, output
    return match.group(1)


def check_finished(output: str, record: str) -> None:
    """The record replays to a finished game whose score the output announced."""
    position = replay_record(record).position
    assert is_game_over(position)
    ones, twos = disc_counts(position)
    assert f"Game over: X {ones} - O {twos}." in output


# ----------------------------------------------------------------------- play


def test_a_whole_game_against_the_engine(ai_data):
    # The human tries every square in turn, so each turn plays the first legal
    # square after the last one tried; the rest of the input is never read.
    run = play(ai_data, *ALL_SQUARES * 40, args=("--depth", "1"))
    assert run.returncode == 0
    record = re.search(r"Record: (\S+)", run.stdout).group(1)
    check_finished(run.stdout, record)
    assert re.search(r"Engine \(O\) plays [a-h][1-8], value [-+]\d+\.\d\d, \d+\.\d+ s", run.stdout)
    assert re.search(r"Game over: .*\. (You win|The engine wins|A draw)\.", run.stdout)
    assert len(aidata.read(ai_data).records) > 0


def test_board_marks_legal_moves_with_coordinates(ai_data):
    run = play(ai_data, "quit")
    lines = run.stdout.splitlines()
    top = lines.index("    a b c d e f g h")
    assert lines[top + 3] == "  3 . . . * . . . ."
    assert lines[top + 4] == "  4 . . * O X . . ."
    assert lines[top + 5] == "  5 . . . X O * . ."
    assert lines[top + 6] == "  6 . . . . * . . ."


def test_bad_input_gets_one_line_and_a_new_prompt(ai_data):
    run = play(ai_data, "zz", "a1", "d3 please", "d3", "quit")
    assert run.returncode == 0
    assert "'zz' is not a square or a command" in run.stdout
    assert "a1 is not a legal move; legal: d3 c4 f5 e6" in run.stdout
    assert "'d3 please' is not a square" in run.stdout
    assert left_record(run.stdout).startswith("d3")
    assert run.stdout.count("your move> ") == 5


def test_undo_takes_back_the_move_and_the_reply(ai_data):
    run = play(ai_data, "undo", "d3", "undo", "c4", "quit")
    assert "Nothing to undo." in run.stdout
    assert re.search(r"Took back: d3 [a-h][1-8]", run.stdout)
    record = left_record(run.stdout)
    assert record.startswith("c4") and len(record) == 4
    replay_record(record)


def test_hint_shows_the_best_moves_and_every_value(ai_data):
    run = play(ai_data, "hint", "quit")
    hint = re.search(r"Hint: (.*) \(value ([-+]\d+\.\d\d), depth 2\)", run.stdout)
    assert hint and hint.group(1) == "d3 c4 f5 e6"
    values = re.search(r"All moves: (.*)", run.stdout).group(1)
    assert values == ", ".join(f"{m} {hint.group(2)}" for m in ("d3", "c4", "f5", "e6"))


def test_end_of_input_quits(ai_data):
    run = play(ai_data)
    assert run.returncode == 0
    assert "Game left after 0 moves" in run.stdout
    assert not ai_data.exists()  # nothing was searched, so there is nothing to save


def test_the_next_game_starts_with_this_games_table(ai_data):
    play(ai_data, "f5", "quit")
    first = aidata.read(ai_data)
    assert len(first.records) > 0
    play(ai_data, "d3", "c3", "quit")
    second = aidata.read(ai_data)
    assert second.k1 == first.k1
    assert set(first.table()) < set(second.table())


def test_no_save_leaves_no_file(ai_data):
    play(ai_data, "d3", "quit", args=("--depth", "2", "--no-save"))
    assert not ai_data.exists()


def cpu_seconds(pid: int) -> float:
    """The processor time `pid` has used so far, in user and system mode."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_ctrl_c_in_a_long_search_saves_and_exits_130(ai_data):
    child = subprocess.Popen(
        [sys.executable, "-m", "flipcore", "play", "--side", "O", "--depth", "40", "--ai-data", str(ai_data)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    try:
        assert child.stdout is not None
        assert child.stdout.readline().startswith("AI data: ")
        assert child.stdout.readline().startswith("You play O")
        assert child.stdout.readline().startswith("Commands:")
        # The engine, X, moves next: the child prints nothing more until it has
        # searched. Between the greeting and the search it runs only a few
        # calls, so once it has used another half second of processor time it
        # is inside the search, which at depth 40 takes far longer.
        started = cpu_seconds(child.pid)
        deadline = time.monotonic() + 120
        while cpu_seconds(child.pid) < started + 0.5:
            assert child.poll() is None, "the game ended before the engine searched"
            assert time.monotonic() < deadline, "the engine's search did not start"
            time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 130
    assert err.strip() == "interrupted"
    assert "Engine (X) plays" not in out
    aidata.read(ai_data)  # a complete file


@pytest.mark.parametrize("side", ["2", "white", "O"])
def test_the_engine_opens_when_the_human_is_white(ai_data, side):
    run = play(ai_data, "quit", args=("--depth", "1", "--side", side))
    assert "You play O (white)" in run.stdout
    assert run.stdout.index("Engine (X) plays") < run.stdout.index("your move> ")


def test_default_ai_data_goes_under_xdg_data_home(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    run = flipcore("play", "--depth", "1", "--side", "O", stdin="quit\n")
    assert run.returncode == 0
    assert len(aidata.read(tmp_path / "data" / "flipcore" / "ai-data.bin").records) > 0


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
    assert "The game is over: X 13 - O 0 (X wins by 13)." in run.stdout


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
