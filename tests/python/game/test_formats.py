"""Formats and the shape of the API: Board with push/pop, positions that
print as boards, 64- and 65-character board strings, analyze --json, and a
clear TypeError or ValueError for every misuse."""

import json
import random
import subprocess
import sys

import pytest
from flipcore import (
    Position,
    board_string,
    disc_counts,
    flips,
    is_game_over,
    is_legal,
    legal_moves,
    must_pass,
    parse_board_string,
    parse_record,
    parse_square,
    pass_turn,
    play,
    replay_record,
    settle,
    start_position,
    winner,
)
from flipcore.game.board import Board
from flipcore.draw.text import draw_board

START = start_position()
TIGER = "f5d6c3d3c4"
# O holds b1 only, flanked by X on a1: O must pass, then X ends the game on c1.
STUCK = parse_board_string("XO" + "-" * 62, 2)


def flipcore(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "flipcore", *args], capture_output=True, text=True, timeout=60, check=False
    )


# --------------------------------------------------------------------- Board


def test_push_and_pop_walk_the_game_back_and_forth():
    board = Board()
    seen = [board.position]
    for name in ("f5", "d6", "c3"):
        board.push_square(name)
        seen.append(board.position)
    assert board.move_stack == [(5, 4), (3, 5), (2, 2)]
    assert board.record() == "f5d6c3"
    assert board.position == replay_record("f5d6c3").position
    assert board.pop() == (2, 2) and board.peek() == (3, 5)
    assert board.position == seen[2]
    board.pop(), board.pop()
    assert board.position == START and board.move_stack == []
    with pytest.raises(IndexError):
        board.pop()


def test_a_pass_is_pushed_as_none_only_when_the_side_cannot_move():
    board = Board(STUCK)
    with pytest.raises(ValueError, match="not a legal move"):
        board.push((2, 0))  # O to move: c1 is X's move, not O's
    board.push(None)
    board.push((2, 0))
    assert board.move_stack == [None, (2, 0)] and board.record() == "c1"
    assert board.is_game_over() and board.winner() == 1
    with pytest.raises(ValueError, match="may not pass"):
        Board().push(None)


def test_from_record_pushes_the_implicit_passes():
    rng = random.Random(3)
    for _ in range(100):  # find a random game with a pass in it
        board = Board()
        while not board.is_game_over():
            board.push(rng.choice(board.legal_moves) if board.legal_moves else None)
        if None in board.move_stack:
            break
    else:
        pytest.fail("no random game with a pass")
    again = Board.from_record(board.record())
    assert again == board
    assert again.position == replay_record(board.record()).position


def test_a_copy_is_independent():
    board = Board.from_record(TIGER)
    other = board.copy()
    other.pop()
    assert board.record() == TIGER and other.record() == TIGER[:-2]
    assert board != other


def test_boards_and_positions_print_as_the_drawn_board():
    board = Board.from_record(TIGER)
    assert str(board) == str(board.position) == draw_board(board.position)
    assert str(START).splitlines()[4] == "  4 . . . O X . . ."
    assert repr(board) == f"<Board {board.position!r}, moves 'f5d6c3d3c4'>"


@pytest.mark.parametrize("position", [START, replay_record(TIGER).position, STUCK])
def test_a_position_repr_evaluates_back_to_it(position):
    text = repr(position)
    assert text.startswith("Position.from_string('") and len(board_string(position, with_side=True)) == 65
    assert eval(text, {"Position": Position}) == position


# ------------------------------------------------------------- board strings


@pytest.mark.parametrize(
    "text, to_move",
    [
        (board_string(START) + "X", None),
        (board_string(START) + "*", None),
        (board_string(START).replace("X", "*") + "x", 1),
        (board_string(START).replace("-", ".") + "X", 1),
        (board_string(START), 1),
        (" ".join(board_string(START)[i : i + 8] for i in range(0, 64, 8)) + " X", None),
    ],
    ids=["65-X", "65-star", "star-discs", "dots", "64-with-side", "rows-spaced"],
)
def test_board_string_forms_name_the_start(text, to_move):
    assert parse_board_string(text, to_move) == START
    assert Position.from_string(text, to_move) == START


def test_the_65_character_form_round_trips_both_sides():
    for position in (START, replay_record("f5").position):
        text = board_string(position, with_side=True)
        assert text[-1] == "XO"[position.to_move - 1]
        assert parse_board_string(text) == position


@pytest.mark.parametrize(
    "text, to_move, message",
    [
        (board_string(START), None, "needs the side to move"),
        (board_string(START) + "O", 1, "has O to move, not side 1"),
        (board_string(START) + "Z", None, "'Z' is not X, \\* or O"),
        (board_string(START)[:-1], 1, "64 squares \\(65 with the side to move\\), not 63"),
        ("-" * 63 + "Z", 1, "on h8"),
    ],
)
def test_bad_board_strings_say_what_is_wrong(text, to_move, message):
    with pytest.raises(ValueError, match=message):
        parse_board_string(text, to_move)


# ---------------------------------------------------------------- misuse

NOT_POSITIONS = [None, START.board(), board_string(START), (START.cells, 1)]
RULES = [
    lambda p: legal_moves(p),
    lambda p: flips(p, (3, 2)),
    lambda p: is_legal(p, (3, 2)),
    lambda p: play(p, (3, 2)),
    lambda p: must_pass(p),
    lambda p: pass_turn(p),
    lambda p: settle(p),
    lambda p: is_game_over(p),
    lambda p: winner(p),
    lambda p: disc_counts(p),
    lambda p: draw_board(p),
]


@pytest.mark.parametrize("call", RULES, ids=[f"rule{i}" for i in range(len(RULES))])
@pytest.mark.parametrize("thing", NOT_POSITIONS, ids=["None", "list", "str", "tuple"])
def test_the_rules_want_a_position(call, thing):
    with pytest.raises(TypeError, match="expected a Position"):
        call(thing)


@pytest.mark.parametrize("thing", NOT_POSITIONS[1:], ids=["list", "str", "tuple"])  # None: the start
def test_a_board_starts_from_a_position(thing):
    with pytest.raises(TypeError, match="expected a Position"):
        Board(thing)


@pytest.mark.parametrize(
    "move, error, message",
    [
        ((9, 9), ValueError, "not a square"),
        ((-1, 3), ValueError, "not a square"),
        ((3,), TypeError, "tuple of two ints"),
        ("d3", TypeError, "tuple of two ints"),
        ([3, 2], TypeError, "tuple of two ints"),
        ((3.0, 2.0), TypeError, "tuple of two ints"),
        (None, TypeError, "tuple of two ints"),
    ],
)
def test_moves_must_be_squares(move, error, message):
    for call in (play, flips, is_legal):
        with pytest.raises(error, match=message):
            call(START, move)
    if move is not None and not isinstance(move, str):  # None is a pass, "d3" a square's name
        with pytest.raises(error, match=message):
            Board().push(move)


@pytest.mark.parametrize("call", [parse_square, parse_record, replay_record, Board.from_record])
@pytest.mark.parametrize("thing", [None, 35, [(3, 2)]])
def test_names_and_records_are_strings(call, thing):
    with pytest.raises(TypeError, match="is a str"):
        call(thing)


def test_no_pass_while_there_are_moves():
    with pytest.raises(ValueError, match="X may not pass: it has legal moves \\(d3 first\\)"):
        pass_turn(START)
    assert pass_turn(STUCK).to_move == 1


@pytest.mark.parametrize("side", [0, 3, "X", True])
def test_a_side_is_1_or_2(side):
    with pytest.raises(ValueError, match="a side is 1 or 2"):
        legal_moves(START, side)


@pytest.mark.parametrize(
    "cells, to_move, error",
    [
        ([0] * 64, 1, TypeError),  # a list, which could change under the position
        ((0,) * 63, 1, ValueError),
        ((0,) * 63 + (3,), 1, ValueError),
        ((0,) * 63 + (1.0,), 1, ValueError),
        ((0,) * 64, "X", ValueError),
        ((0,) * 64, 3, ValueError),
    ],
)
def test_positions_are_made_of_64_cells_and_a_side(cells, to_move, error):
    with pytest.raises(error):
        Position(cells, to_move)


# ------------------------------------------------------------- the command line


@pytest.mark.parametrize(
    "args",
    [
        ["--board", "-" * 27 + "OX------XO" + "-" * 27, "--to-move", "X"],
        ["--board=" + "-" * 27 + "OX------XO" + "-" * 27, "--to-move", "X"],
        ["--board", "-" * 27 + "OX------XO" + "-" * 27 + "X"],
        ["--board", "." * 27 + "O*......*O" + "." * 27 + "*"],
    ],
    ids=["dash-first", "equals", "65-characters", "dots-and-stars"],
)
def test_analyze_takes_every_board_form(tmp_path, args):
    run = flipcore("analyze", *args, "--depth", "1", "--no-save", "--ai-data", str(tmp_path / "a.bin"))
    assert run.returncode == 0, run.stderr
    assert "best for X (black): d3 c4 f5 e6" in run.stdout


def test_analyze_json(tmp_path):
    run = flipcore("analyze", "--moves", "f5d6c3", "--depth", "2", "--all", "--json", "--ai-data", str(tmp_path / "a.bin"))
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)  # the whole output is the one object
    position = replay_record("f5d6c3").position
    assert report["board"] == board_string(position, with_side=True)
    assert report["to_move"] == "O" and report["passed"] is False and report["game_over"] is False
    assert report["discs"] == {"X": 5, "O": 2}
    assert report["depth"] == 2 and report["best"][0] in ("d3", "f3", "f4", "g5")
    moves = report["moves"]
    assert sorted(m["move"] for m in moves) == ["d3", "f3", "f4", "g5"]
    assert moves[0]["value"] == report["value"] == min(m["value"] for m in moves)


def test_analyze_json_of_a_pass_and_of_a_finished_game(tmp_path):
    ai_data = ("--ai-data", str(tmp_path / "a.bin"))
    passing = json.loads(flipcore("analyze", "--board", board_string(STUCK) + "O", "--json", *ai_data).stdout)
    assert passing["passed"] is True and passing["to_move"] == "X" and passing["best"] == ["c1"]
    over = json.loads(flipcore("analyze", "--moves", "e6f4e3f6g5d6e7f5c5", "--json", *ai_data).stdout)
    assert over["game_over"] is True and over["discs"] == {"X": 13, "O": 0} and "best" not in over


def test_analyze_help_documents_the_board_forms():
    run = flipcore("analyze", "--help")
    assert "--board=SQUARES" in run.stdout and "65" in run.stdout
