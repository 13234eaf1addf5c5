"""`python -m flipcore play` driven through scripted stdin: the commands, the
starts, the marks on the board, the end of the game and the AI data file.
Every run gets its own AI data file under tmp_path."""

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from flipcore import disc_counts, is_game_over, replay_record, square_name
from flipcore.game.board import Board
from flipcore.game.notation import board_string
from flipcore.game.rules import legal_moves, winner

import aidata

ALL_SQUARES = [square_name((col, row)) for row in range(8) for col in range(8)]
# X holds a1, O b1: O has no move, X wins with c1 (3-0 and 61 empty squares).
ONE_MOVE_LEFT = "XO" + "-" * 62


def flipcore(*args: str, stdin: str = "", env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "flipcore", *args],
        input=stdin,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        env=env,
    )


@pytest.fixture
def ai_data(tmp_path):
    return tmp_path / "ai-data.bin"


def play(ai_data, *lines: str, args=("--depth", "2")) -> subprocess.CompletedProcess[str]:
    run = flipcore("play", "--ai-data", str(ai_data), *args, stdin="".join(f"{line}\n" for line in lines))
    assert "Traceback" not in run.stderr, run.stderr
    assert run.returncode == 0, run.stderr
    return run


def left_record(output: str) -> str:
    match = re.search(r"Game left after \d+ moves?: (\S+)", output)
    assert match, output
    return "" if match.group(1) == "(none)" else match.group(1)


def engine_lines(output: str) -> list[tuple[str, str, str]]:
    """(side, move, depth) of each engine move."""
    return re.findall(r"^Engine \((X|O)\) plays ([a-h][1-8]), value [-+]\d+\.\d\d.*?, depth (\d+)", output, re.MULTILINE)


# ------------------------------------------------------------ undo and redo


def reply_to(ai_data, move: str) -> str:
    """The engine's reply at depth 2 to the human's first move (the file is
    left as it was, so the runs after this one search the same table)."""
    run = play(ai_data, move, "quit", args=("--depth", "2", "--no-save"))
    return left_record(run.stdout)[2:]


@pytest.mark.parametrize(
    "lines, says, human_moves",
    [
        (["undo"], "Nothing to undo.", []),
        (["redo"], "Nothing to redo.", []),
        (["d3", "undo"], "Took back: d3 {d3}", []),
        (["d3", "undo", "redo"], "Played again: d3 {d3}", ["d3"]),
        (["d3", "undo", "undo"], "Nothing to undo.", []),
        (["d3", "undo", "redo", "redo"], "Nothing to redo.", ["d3"]),
        # A new move ends the line that redo could have restored.
        (["d3", "undo", "c4", "redo"], "Nothing to redo.", ["c4"]),
    ],
)
def test_undo_and_redo_go_by_turns(ai_data, lines, says, human_moves):
    replies = {move: reply_to(ai_data, move) for move in ("d3", "c4")}
    run = play(ai_data, *lines, "quit")
    assert says.format(**replies) in run.stdout
    # Each move of the human's stands with the engine's reply after it.
    assert left_record(run.stdout) == "".join(move + replies[move] for move in human_moves)


def test_undo_never_takes_back_only_the_engines_opening(ai_data):
    args = ("--depth", "1", "--side", "O")
    [(_, opening, _)] = engine_lines(play(ai_data, "quit", args=(*args, "--no-save")).stdout)
    answer = square_name(legal_moves(replay_record(opening).position)[0])
    run = play(ai_data, "undo", answer, "undo", "quit", args=args)
    assert "Nothing to undo." in run.stdout
    assert re.search(rf"^> Took back: {answer} [a-h][1-8]$", run.stdout, re.MULTILINE)
    # Back where the human was to move: the opening stands, and is not searched again.
    assert left_record(run.stdout) == opening
    assert len(engine_lines(run.stdout)) == 2


def test_undo_reaches_into_the_starting_record(ai_data):
    # After f5d6c3d3 the human, X, is to move; the record's moves count as the human's.
    run = play(ai_data, "undo", "undo", "undo", "quit", args=("--depth", "1", "--moves", "f5d6c3d3"))
    assert "Took back: c3 d3" in run.stdout
    assert "Took back: f5 d6" in run.stdout
    assert "Nothing to undo." in run.stdout
    assert left_record(run.stdout) == ""
    assert engine_lines(run.stdout) == []


# ------------------------------------------------------ new, go, level, time


def test_new_starts_again_with_the_same_sides(ai_data):
    run = play(ai_data, "d3", "new", "record", "f5", "quit")
    assert "New game: you play X (black)." in run.stdout
    assert "Record: (none) (0 moves)" in run.stdout
    assert left_record(run.stdout).startswith("f5")


def test_go_hands_the_side_to_move_to_the_engine(ai_data):
    run = play(ai_data, "go", "quit")
    assert "The engine takes X (black); you play O (white)." in run.stdout
    assert [side for side, _, _ in engine_lines(run.stdout)] == ["X"]
    assert len(left_record(run.stdout)) == 2
    assert run.stdout.index("Engine (X) plays") < run.stdout.rindex("> Game left")  # then O, the human, was asked


@pytest.mark.parametrize(
    "command, says, depths",
    [
        ("level 3", "Engine level: depth 3.", lambda d: d == 3),
        ("level 1", "Engine level: depth 1.", lambda d: d == 1),
        ("time 0.2", "Engine level: 0.2 s a move.", lambda d: d >= 1),
        ("level 0", "usage: level N", lambda d: d == 2),
        ("level 65", "usage: level N", lambda d: d == 2),
        ("level deep", "usage: level N", lambda d: d == 2),
        ("level", "usage: level N", lambda d: d == 2),
        ("time 0", "usage: time S", lambda d: d == 2),
        ("time inf", "usage: time S", lambda d: d == 2),
        ("time -1", "usage: time S", lambda d: d == 2),
    ],
)
def test_level_and_time_change_the_next_search(ai_data, command, says, depths):
    run = play(ai_data, command, "d3", "quit")
    assert says in run.stdout
    [(_, _, depth)] = engine_lines(run.stdout)
    assert depths(int(depth))


def test_a_time_budget_shows_each_depth_and_the_line(ai_data):
    run = play(ai_data, "d3", "quit", args=("--seconds", "0.3"))
    thinking = [int(d) for d in re.findall(r"^thinking: depth (\d+)  value .+?  best [a-h][1-8]  \d+\.\d+ s$", run.stdout, re.MULTILINE)]
    [(_, move, depth)] = engine_lines(run.stdout)
    assert thinking == list(range(1, len(thinking) + 1)) and thinking[-1] == int(depth)
    shown = re.findall(r"^  line(?: at depth (\d+))?: (.*)$", run.stdout, re.MULTILINE)
    assert shown[0][0] == ""  # the answer's own line first
    for _, line in shown:
        assert line.split()[0] == move
        replay_record("d3" + line.replace(" ", ""))
    # A line the deadline cut short comes with a longer one of an earlier depth,
    # when an earlier depth chose the same move.
    if len(shown[0][1].split()) < int(depth) and len(shown) > 1:
        assert int(shown[1][0]) < int(depth)
        assert len(shown[1][1].split()) > len(shown[0][1].split())


# ---------------------------------------------------------------- hints


@pytest.mark.parametrize(
    "args, ties",
    [
        # At the start every move is the same up to symmetry: a true four-way tie.
        (("--depth", "2"), ["d3", "c4", "f5", "e6"]),
        # After f5 the search lists f6, f4 and d6 at depth 13, but only f6 has the value.
        (("--depth", "13", "--moves", "f5", "--side", "O"), ["f6"]),
    ],
)
def test_hint_shows_only_verified_ties(ai_data, args, ties):
    run = play(ai_data, "hint 3", "quit", args=args)
    hint = re.search(r"^Hint: ([a-h1-8 ]+?)( \(equal best\))?, value ([-+]\d+\.\d\d), depth (\d+)$", run.stdout, re.MULTILINE)
    assert hint, run.stdout
    assert hint.group(1).split() == ties
    assert bool(hint.group(2)) == (len(ties) > 1)
    ranked = re.findall(r"^  (\d)\. ([a-h][1-8])  ([-+]\d+\.\d\d)( =)?$", run.stdout, re.MULTILINE)
    assert [rank for rank, *_ in ranked] == ["1", "2", "3"]
    # The moves marked equal best are exactly the hint's, at the hint's value.
    assert [move for _, move, _, tie in ranked if tie] == ties[:3]
    assert all(value == hint.group(3) for _, _, value, tie in ranked if tie)
    assert all(value != hint.group(3) for _, _, value, tie in ranked if not tie)
    if len(ties) == 1:
        assert re.search(r"only bounded at that value: f4 d6$", run.stdout, re.MULTILINE)


def test_a_timed_hint_values_the_moves_at_the_depth_it_reached(ai_data):
    run = play(ai_data, "time 0.3", "hint 4", "quit")
    depth = re.search(r"^Hint: .*, depth (\d+)", run.stdout, re.MULTILINE).group(1)
    assert f"The 4 best of 4 moves at depth {depth} (= equal best):" in run.stdout
    assert int(depth) > 2  # deeper than the default level of these runs
    assert "Engine (O) plays" not in run.stdout  # a hint plays nothing


@pytest.mark.parametrize("command", ["hint 0", "hint x", "hint 1 2"])
def test_bad_hint_counts_get_the_usage(ai_data, command):
    run = play(ai_data, command, "quit")
    assert "usage: hint [N]" in run.stdout
    assert "Hint:" not in run.stdout


# ------------------------------------------------------- boards and starts


def test_the_engines_last_move_and_its_flips_are_marked(ai_data):
    run = play(ai_data, "f5", "quit", args=("--depth", "1"))
    [(_, reply, _)] = engine_lines(run.stdout)
    board = Board.from_record("f5" + reply)
    before, after = board.positions[-2], board.position
    turned = [(c, r) for r in range(8) for c in range(8) if before.at((c, r)) == 1 and after.at((c, r)) == 2]
    drawing = run.stdout.split(f"Engine (O) plays {reply}")[1].split("> ")[0]
    rows = dict(re.findall(r"^  ([1-8])(.*)$", drawing, re.MULTILINE))
    col, row = board.peek()
    assert rows[str(row + 1)][2 * col : 2 * col + 3] == "[O]"
    assert turned and all(rows[str(r + 1)][2 * c + 1] == "o" for c, r in turned)
    assert sum(ch.islower() for text in rows.values() for ch in text) == len(turned)
    assert "".join(rows.values()).count("[") == 1
    names = " ".join(square_name(m) for m in turned)
    assert f"Last move: {reply} by O (the engine), in brackets; it turned {names} (lower case)." in drawing


@pytest.mark.parametrize(
    "args, record",
    [
        (("--moves", "f5d6c3"), "f5d6c3"),
        (("--moves", "F5 D6 C3"), "f5d6c3"),
        (("--board", board_string(replay_record("f5d6c3").position, with_side=True)), ""),
        (("--board", board_string(replay_record("f5d6c3").position), "--to-move", "O"), ""),
        (("--board=" + board_string(replay_record("f5d6c3").position, with_side=True)), ""),
    ],
)
def test_a_game_can_start_from_a_record_or_a_board(ai_data, args, record):
    args = args if isinstance(args, tuple) else (args,)
    run = play(ai_data, "quit", args=("--depth", "1", *args))
    # O is to move after f5d6c3 and the engine plays O: it moves first.
    [(side, move, _)] = engine_lines(run.stdout)
    assert side == "O"
    assert left_record(run.stdout) == record + move


def test_a_board_string_starting_with_a_dash_is_a_board(ai_data):
    squares = board_string(replay_record("f5").position)
    assert squares.startswith("-")
    run = play(ai_data, "record", "quit", args=("--depth", "1", "--board", squares, "--to-move", "O"))
    assert f"from the board {squares}O" in run.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (("--moves", "f5f5"), "argument --moves: move 2 'f5' is not legal for side 2"),
        (("--board", "X" * 63), "argument --board: a board string has 64 squares"),
        (("--board", "-" * 64), "argument --board: a 64-square board string needs the side to move"),
        (("--moves", "f5", "--to-move", "O"), "--to-move goes with --board"),
        (("--moves", "f5", "--board", "-" * 65), "not allowed with"),
        (("--depth", "3", "--seconds", "1"), "not allowed with"),
        (("--seconds", "0"), "must be positive"),
    ],
)
def test_bad_starts_are_usage_errors(ai_data, args, message):
    run = flipcore("play", "--ai-data", str(ai_data), *args, stdin="quit\n")
    assert run.returncode == 2
    assert message in run.stderr
    assert run.stdout == ""
    assert not ai_data.exists()


def test_setboard_takes_both_forms_and_refuses_bad_boards(ai_data):
    after_f5 = board_string(replay_record("f5").position)
    run = play(
        ai_data,
        "setboard XO",
        f"setboard {after_f5}",  # 64 squares: the side to move, X, stays
        f"setboard {after_f5[:32]} {after_f5[32:]} O",  # spaces are ignored
        "record",
        "quit",
        args=("--depth", "1"),
    )
    assert "setboard: a board string has 64 squares (65 with the side to move), not 2" in run.stdout
    assert "Board set: X (black) to move." in run.stdout
    assert "Board set: O (white) to move." in run.stdout
    [(side, move, _)] = engine_lines(run.stdout)
    assert side == "O"
    assert f"Record: {move} (1 move) from the board {after_f5}O" in run.stdout


# ----------------------------------------------------------- the game's end


def test_game_over_gives_the_empty_squares_to_the_winner(ai_data):
    run = play(ai_data, f"setboard {ONE_MOVE_LEFT}O", "c1", "d3", "quit", args=("--depth", "1"))
    assert "The engine has no legal move: O (white) passes." in run.stdout
    assert "You (X) play c1." in run.stdout
    assert (
        "Game over: X (black) wins 64-0 (3-0 on the board, 61 empty squares given to the winner). You win."
        in run.stdout
    )
    final = run.stdout.split("You (X) play c1.")[1]
    assert "    X 3  O 0   game over" in final
    assert "to move" not in final.split("Game over")[0]
    assert "The game is over: type new, undo, record or quit." in run.stdout  # d3 after the end
    assert left_record(run.stdout) == "c1"


def test_a_whole_game_against_the_engine(ai_data):
    # The human tries every square in turn, so each turn plays the first legal
    # square after the last one tried; after the end, the rest is refused.
    run = play(ai_data, *ALL_SQUARES * 40, args=("--depth", "1"))
    record = re.search(r"^Record: (\S+) \(\d+ moves\)$", run.stdout, re.MULTILINE).group(1)
    position = replay_record(record).position
    assert is_game_over(position)
    ones, twos = disc_counts(position)
    empty = 64 - ones - twos
    side = winner(position)
    won, lost = (max(ones, twos) + empty, min(ones, twos)) if side else (ones + empty // 2, twos + empty // 2)
    outcome = {0: "a draw", 1: "X (black) wins", 2: "O (white) wins"}[side]
    verdict = {0: "A draw.", 1: "You win.", 2: "The engine wins."}[side]
    assert re.search(rf"^Game over: {re.escape(outcome)} {won}-{lost}( \(.*\))?\. {re.escape(verdict)}$", run.stdout, re.MULTILINE)
    assert len(aidata.read(ai_data).records) > 0


# ------------------------------------------------------------ input, output


def test_bad_input_gets_one_line_and_a_new_prompt(ai_data):
    run = play(ai_data, "zz", "a1", "d3 please", "", "help", "d3", "quit")
    assert "'zz' is not a square or a command" in run.stdout
    assert "a1 is not a legal move; legal: d3 c4 f5 e6" in run.stdout
    assert "'d3 please' is not a square or a command" in run.stdout
    assert "setboard BOARD" in run.stdout and "hint [N]" in run.stdout
    assert left_record(run.stdout).startswith("d3")
    assert run.stdout.count("> ") == 7


def test_end_of_input_quits_and_writes_nothing_unsearched(ai_data):
    run = play(ai_data)
    assert "Game left after 0 moves: (none)" in run.stdout
    assert not ai_data.exists()


def test_the_next_game_starts_with_this_games_table(ai_data):
    play(ai_data, "f5", "quit")
    first = aidata.read(ai_data)
    assert len(first.records) > 0
    run = play(ai_data, "d3", "c3", "quit")
    assert f"{len(first.records):,} entries" in run.stdout.splitlines()[0]
    second = aidata.read(ai_data)
    assert second.k1 == first.k1
    assert set(first.table()) < set(second.table())


def test_no_save_leaves_no_file(ai_data):
    run = play(ai_data, "d3", "quit", args=("--depth", "2", "--no-save"))
    assert "(read-only: --no-save)" in run.stdout
    assert not ai_data.exists()


def test_default_ai_data_goes_under_xdg_data_home(tmp_path):
    env = {**os.environ, "XDG_DATA_HOME": str(tmp_path / "data")}
    run = flipcore("play", "--depth", "1", "--side", "O", stdin="quit\n", env=env)
    assert run.returncode == 0
    assert len(aidata.read(tmp_path / "data" / "flipcore" / "ai-data.bin").records) > 0


@pytest.mark.parametrize("side", ["2", "white", "O"])
def test_the_engine_opens_when_the_human_is_white(ai_data, side):
    run = play(ai_data, "quit", args=("--depth", "1", "--side", side))
    assert "You play O (white)" in run.stdout
    assert run.stdout.index("Engine (X) plays") < run.stdout.index("> ")


def test_ctrl_c_in_a_long_search_saves_prints_the_record_and_exits_130(ai_data):
    child = subprocess.Popen(
        [sys.executable, "-m", "flipcore", "play", "--side", "O", "--depth", "40", "--ai-data", str(ai_data)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    assert child.stdout is not None
    assert child.stdout.readline().startswith("AI data: ")
    assert child.stdout.readline().startswith("You play O")
    assert child.stdout.readline().startswith("Type a square")
    # The engine, X, is now searching at depth 40, which takes far longer.
    assert re.match(r"thinking: depth \d+", child.stdout.readline())
    started = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    stopped = time.monotonic() - started
    assert child.returncode == 130
    assert err.strip() == "interrupted"
    assert "Engine (X) plays" not in out
    assert "Game interrupted after 0 moves: (none)" in out
    assert f"AI data saved to {ai_data}." in out
    assert len(aidata.read(ai_data).records) > 0  # a complete file with what was searched
    print(f"Ctrl-C to exit: {stopped:.2f} s")


def children_of(pid: int) -> list[int]:
    """The processes whose parent is `pid`, from /proc."""
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        if int(fields[1]) == pid:
            found.append(int(stat.parent.name))
    return found


def test_a_killed_worker_is_reported_and_started_again(ai_data):
    child = subprocess.Popen(
        [sys.executable, "-m", "flipcore", "play", "--side", "O", "--depth", "40", "--ai-data", str(ai_data)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    assert child.stdout is not None
    while not child.stdout.readline().startswith("thinking: depth"):
        pass
    [worker] = children_of(child.pid)
    os.kill(worker, signal.SIGKILL)
    line = child.stdout.readline()
    while line.startswith("thinking: "):  # depths completed before the kill
        line = child.stdout.readline()
    assert re.match(r"The engine stopped: the worker process \(pid \d+\) was killed by SIGKILL\. It starts again", line)
    # The engine searches again in a new worker; Ctrl-C ends the game as usual.
    assert child.stdout.readline().startswith("thinking: depth 1 ")
    [again] = children_of(child.pid)
    assert again != worker
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 130, err
    assert "Game interrupted after 0 moves: (none)" in out
