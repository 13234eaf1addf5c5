"""`python -m flipcore gtp` through scripted sessions: the command set, the
response format, malformed lines, commands during a search and the end of
input during a search."""

import re
import subprocess
import sys

import pytest

import othello_games
from flipcore import Engine, legal_moves, parse_square, pass_turn, play, replay_record, square_name, start_position
from flipcore.apps.protocol.gtp_syntax import COLOR_NAMES
from flipcore.apps.protocol.clocks import MIN_SECONDS, Clock, clock_budget
from flipcore.apps.protocol.gtp_syntax import (
    clean_line,
    format_response,
    parse_command,
    parse_response_head,
    whole_seconds,
)
from protocol_sessions import Session


@pytest.fixture
def session(tmp_path):
    s = Session("gtp", tmp_path / "ai-data.bin", "--depth", "2", "--no-save")
    yield s
    s.kill()


@pytest.mark.parametrize(
    ("command", "response"),
    [
        ("protocol_version", "= 2"),
        ("name", "= flipcore"),
        ("7 name", "=7 flipcore"),
        ("known_command genmove", "= true"),
        ("known_command fly", "= false"),
        ("boardsize 8", "="),
        ("boardsize 19", "? unacceptable size"),
        ("boardsize eight", "? syntax error"),
        ("komi 6.5", "="),
        ("komi lots", "? syntax error"),
        ("9 frobnicate", "?9 unknown command"),
        ("play black", "? syntax error"),
        ("play purple f5", "? syntax error"),
        ("play black z9", "? syntax error"),
        ("play black a1", "? illegal move"),
        ("play white f5", "? illegal move"),
        ("play black pass", "? illegal move"),
        ("undo", "? cannot undo"),
        ("final_score", "= 0"),
        ("time_settings 300 0", "? syntax error"),
        ("time_left black -3 0", "? syntax error"),
        ("flipcore-set_depth 0", "? the depth must be a whole number from 1 to 64, not 0"),
        ("flipcore-set_depth 65", "? the depth must be a whole number from 1 to 64, not 65"),
        ("flipcore-set_depth deep", "? syntax error"),
        # GTP's integers are ASCII digits: other digits are no number, and no crash.
        ("boardsize \u00b2", "? syntax error"),
        ("time_settings 0 1 \u00b2", "? syntax error"),
        ("flipcore-set_depth \u00b2", "? syntax error"),
        ("\u00b2 name", "? unknown command"),
        ("time_settings 0 1 1", "="),
        ("time_settings 0 0.5 1", "="),  # not GTP's integer, but harmless
        ("time_left white 1 1", "="),
        ("known_command gogui-interrupt", "= true"),
    ],
)
def test_single_commands(session, command, response):
    assert session.gtp(command) == response


def test_a_game_played_through_the_commands(session):
    assert session.gtp("clear_board") == "="
    assert session.gtp("play black F5") == "="
    answer = session.gtp("genmove white")
    assert answer.startswith("= ")
    after_f5 = replay_record("f5").position
    white_move = parse_square(answer[2:])
    assert white_move in legal_moves(after_f5)
    board = session.gtp("showboard")
    expected = play(after_f5, white_move)
    assert f"X {expected.cells.count(1)}  O {expected.cells.count(2)}" in board
    assert session.gtp("undo") == "="
    assert session.gtp("undo") == "="
    assert session.gtp("undo") == "? cannot undo"
    listed = session.gtp("list_commands")[2:].split("\n")
    for name in ("protocol_version", "genmove", "play", "undo", "final_score", "time_left", "quit"):
        assert name in listed
    assert session.gtp("quit") == "="
    assert session.finish() == 0


def replay(moves):
    position = start_position()
    for move in moves:
        position = pass_turn(position) if move is None else play(position, move)
    return position


def test_passes_are_answered_and_accepted_only_when_forced(session):
    moves = othello_games.game_with_pass()
    at = moves.index(None)
    position = replay(moves[:at])
    side, other = COLOR_NAMES[position.to_move], COLOR_NAMES[3 - position.to_move]
    assert session.gtp("clear_board") == "="
    for number, move in enumerate(moves[:at]):
        mover = COLOR_NAMES[replay(moves[:number]).to_move]
        assert session.gtp(f"play {mover} {square_name(move)}") == "=", number
    assert session.gtp(f"reg_genmove {side}") == "= pass"
    assert session.gtp(f"play {side} PASS") == "="
    assert session.gtp("undo") == "="
    # The other side may simply move on: the pass is implied.
    answer = session.gtp(f"genmove {other}")
    assert parse_square(answer[2:]) in legal_moves(pass_turn(position))
    assert session.gtp(f"play {other} pass") == "? illegal move"


@pytest.mark.parametrize(
    ("line", "command"),
    [
        ("", None),
        ("   # only a comment", None),
        ("name # what is it", ("name", ())),
        ("\tplay\tblack\tf5", ("play", ("black", "f5"))),
        ("pl\x01ay black f5\r", ("play", ("black", "f5"))),
        ("12 genmove w", ("genmove", ("w",))),
    ],
)
def test_line_cleaning(line, command):
    parsed = parse_command(line)
    assert (None if parsed is None else (parsed.name, parsed.args)) == command


def test_responses_round_trip():
    for ok, command_id, text in [(True, None, "F5"), (False, 3, "illegal move"), (True, 12, "")]:
        first = format_response(ok, command_id, text).split("\n")[0]
        assert parse_response_head(first) == (ok, command_id, text)
    assert format_response(True, None, "\nline one\nline two").endswith("line two\n\n")
    assert clean_line("a\x7fb") == "ab"


def test_empty_and_comment_lines_get_no_response(session):
    session.send("", "# nothing", "   ", "name")
    assert session.gtp_response() == "= flipcore"


def test_answers_come_in_command_order_whatever_arrives_during_a_genmove(session):
    # Every kind of command queued behind a genmove: one that starts a search,
    # one that changes the clock, one that changes the game.
    session.send("46 genmove b", "47 reg_genmove w", "48 time_settings 0 1 1", "3 play w c5", "49 genmove w", "50 name")
    answers = [session.gtp_response() for _ in range(6)]
    assert [parse_response_head(a.split("\n")[0])[1] for a in answers] == [46, 47, 48, 3, 49, 50]
    assert answers[2] == "=48" and answers[5] == "=50 flipcore"
    assert session.gtp("showboard").startswith("=")  # the session is alive and well


DEEP = 7
# A middlegame where depths 1, 2 and 3 each choose a move that depth 7 does not.
MIDDLEGAME = "e6d6c3f4d7c5g4g3c4g5b5c7f5a5a6d8a4f7f6d3h4c2"


def test_a_pipelined_command_does_not_cut_a_genmove_short(session):
    position = replay_record(MIDDLEGAME).position
    with Engine(None, DEEP, autosave=False) as engine:
        deep = engine.best_moves(position, depth=DEEP).ties
    mover = start_position()
    for move in replay_record(MIDDLEGAME).moves:
        assert session.gtp(f"play {COLOR_NAMES[mover.to_move]} {square_name(move)}") == "="
        mover = play(mover, move)
    side = COLOR_NAMES[position.to_move]
    session.send(f"flipcore-set_depth {DEEP}", f"1 genmove {side}", "2 undo", "3 name")
    assert session.gtp_response() == "="
    answer = session.gtp_response()
    assert answer.startswith("=1 ") and parse_square(answer[3:]) in deep
    assert session.gtp_response() == "=2"
    assert session.gtp_response() == "=3 flipcore"


def test_gogui_interrupt_answers_a_long_genmove_at_once(session):
    assert "gogui-interrupt" in session.gtp("list_commands")
    assert session.gtp("time_settings 0 600 1") == "="  # minutes of thinking
    assert session.gtp("flipcore-set_depth 60") == "="
    session.send("1 genmove black", "2 name", "# interrupt")
    first = session.gtp_response()
    assert first.startswith("=1 ")
    assert parse_square(first[3:]) in legal_moves(start_position())
    assert session.gtp_response() == "=2 flipcore"
    assert session.gtp("undo") == "="  # the interrupted genmove was played


@pytest.mark.parametrize(("seconds", "whole"), [(0, 0), (0.001, 1), (0.5, 1), (1, 1), (1.2, 2), (600, 600)])
def test_times_sent_to_a_gtp_engine_are_whole_seconds_rounded_up(seconds, whole):
    assert whole_seconds(seconds) == whole


def test_end_of_input_during_genmove_ends_the_session_and_saves(tmp_path):
    ai_data = tmp_path / "kept.bin"
    session = Session("gtp", ai_data, "--depth", "1")
    try:
        assert session.gtp("genmove black").startswith("= ")  # something to save
        assert session.gtp("time_settings 0 600 1") == "="
        assert session.gtp("flipcore-set_depth 60") == "="
        session.send("genmove white")  # minutes of thinking, cut short by the end of input
        assert session.finish(timeout=60) == 0
        assert session.rest() == []  # nobody is left to read an answer: none is worked out
    finally:
        session.kill()
    assert ai_data.stat().st_size > 0


def test_quit_saves_the_table_unless_told_not_to(tmp_path):
    for options, saved in [((), True), (("--no-save",), False)]:
        ai_data = tmp_path / f"table-{saved}.bin"
        session = Session("gtp", ai_data, "--depth", "1", *options)
        try:
            assert session.gtp("genmove black").startswith("= ")
            assert session.gtp("quit") == "="
            assert session.finish() == 0
        finally:
            session.kill()
        assert ai_data.exists() == saved


@pytest.mark.parametrize(
    ("clock", "empties", "seconds"),
    [
        (Clock(), 60, None),  # no time_settings: no limit
        (Clock(main=0, period=30, stones=0), 60, None),  # GTP: byo-yomi without stones is no limit
        (Clock(main=320, period=0, stones=0), 60, 10.0),  # 30 moves to come and a reserve of 2
        (Clock(main=0, period=10, stones=1), 60, 8.0),  # a share of the period per stone
        (Clock(main=320, left=32.0, left_stones=0), 60, 1.0),  # time_left takes over
        (Clock(main=320, left=20.0, left_stones=5), 60, 3.2),  # in a period: per stone
        (Clock(main=320, left=0.0, left_stones=0), 60, MIN_SECONDS),  # an empty clock still moves
        (Clock(main=30, left=30.0, left_stones=0), 1, 10.0),  # the last move: 1 + reserve
    ],
)
def test_clock_budgets(clock, empties, seconds):
    assert clock_budget(clock, empties) == (None if seconds is None else pytest.approx(seconds))


def test_a_second_session_on_the_same_file_is_refused_while_the_first_runs(tmp_path):
    ai_data = tmp_path / "shared.bin"
    first = Session("gtp", ai_data, "--depth", "1")
    try:
        assert first.gtp("genmove black").startswith("= ")  # the first session is up and holds the file
        second = subprocess.run(
            [sys.executable, "-m", "flipcore", "gtp", "--ai-data", str(ai_data)],
            input="name\n", capture_output=True, text=True, timeout=60,
        )  # fmt: skip
        assert second.returncode != 0
        assert "Traceback" not in second.stderr
        assert "is in use by process" in second.stderr
        assert first.gtp("name") == "= flipcore"  # the first session is untouched
    finally:
        first.kill()


def test_commands_piped_after_a_genmove_are_all_answered_at_the_end_of_input(tmp_path):
    # A script that writes its commands and closes the pipe still reads every
    # answer: the end of input abandons only a genmove that nothing followed.
    run = subprocess.run(
        [sys.executable, "-m", "flipcore", "gtp", "--depth", "2", "--no-save", "--ai-data", str(tmp_path / "a.bin")],
        input="play b f5\ngenmove w\nfinal_score\nquit\n", capture_output=True, text=True, timeout=60,
    )
    answers = [block for block in run.stdout.split("\n\n") if block]
    assert run.returncode == 0 and len(answers) == 4, run.stdout
    assert answers[0] == "=" and re.fullmatch(r"= [A-H][1-8]", answers[1]) and answers[2].startswith("= ")
