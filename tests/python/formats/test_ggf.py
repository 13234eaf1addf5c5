"""GGF games: reading, writing, passes, and the errors for bad games."""

import pytest

import othello_games

from flipcore import replay_record, start_position
from flipcore.formats.ggf import (
    GgfClock,
    GgfError,
    GgfGame,
    format_board,
    format_clock,
    format_games,
    parse_clock,
    parse_game,
    parse_games,
    read_games,
    write_games,
)
from flipcore.game.position import Position

NBOARD_EXAMPLE = (
    "(;GM[Othello]PC[NBoard]DT[2014-02-21 20:52:27 GMT]PB[./mEdax]PW[chris]RE[?]TI[15:00]TY[8]"
    "BO[8 ---------------------------O*------*O--------------------------- *]"
    "B[F5]W[F6]B[D3]W[C5]B[E6]W[F7]B[E7]W[F4];)"
)
START_BOARD = "BO[8 ---------------------------O*------*O--------------------------- *]"


@pytest.fixture(scope="module")
def game_with_pass() -> list[tuple[int, int] | None]:
    return list(othello_games.game_with_pass())


def test_the_nboard_example_game_replays_to_the_record_position():
    game = parse_game(NBOARD_EXAMPLE)
    assert (game.black, game.white, game.tag("PC")) == ("./mEdax", "chris", "NBoard")
    assert game.result is None  # RE[?]
    assert game.start == start_position()
    assert game.position == replay_record("f5f6d3c5e6f7e7f4").position
    assert [m.side for m in game.moves] == [1, 2] * 4


def test_a_written_game_reads_back_with_its_passes_and_result(game_with_pass):
    game = GgfGame.from_moves(game_with_pass, tags=[("PB", "one"), ("PW", "two")])
    text = game.text()
    assert "B[PA]" in text or "W[PA]" in text
    again = parse_game(text)
    assert again == game
    assert [m.square for m in again.moves] == game_with_pass
    black, white = again.position.cells.count(1), again.position.cells.count(2)
    assert again.result == black - white


def test_passes_may_be_left_out_and_are_then_put_back(game_with_pass):
    explicit = GgfGame.from_moves(game_with_pass)
    implicit = parse_game(explicit.text().replace("B[PA]", "").replace("W[PA]", ""))
    assert implicit.moves == explicit.moves
    assert implicit.position == explicit.position


def test_from_moves_inserts_forced_passes(game_with_pass):
    squares_only = [m for m in game_with_pass if m is not None]
    assert [m.square for m in GgfGame.from_moves(squares_only).moves] == game_with_pass


@pytest.mark.parametrize(
    ("value", "square", "evaluation", "seconds"),
    [
        ("f5", (5, 4), None, None),
        ("F5/-1.00", (5, 4), -1.0, None),
        ("d3//1.2", (3, 2), None, 1.2),
        ("d3/0.5/0.01", (3, 2), 0.5, 0.01),
        (" d3 / 2 / 3 ", (3, 2), 2.0, 3.0),
    ],
)
def test_move_fields(value, square, evaluation, seconds):
    (move,) = parse_game(f"(;{START_BOARD}B[{value}];)").moves
    assert (move.side, move.square, move.evaluation, move.seconds) == (1, square, evaluation, seconds)
    assert parse_game(f"(;{START_BOARD}{move.text()};)").moves == (move,)


def test_a_board_with_white_to_move_and_any_discs():
    cells = [0] * 64
    cells[0], cells[1], cells[9] = 2, 1, 1  # a1 white, b1 and b2 black
    board = Position(tuple(cells), 2)
    assert format_board(board).endswith(" O")
    game = parse_game(f"(;GM[Othello]BO[{format_board(board)}]W[c1];)")
    assert game.start == board
    assert game.position.cells[:3] == (2, 2, 2)
    assert game.position.to_move == 1


def test_many_games_in_a_file(tmp_path, game_with_pass):
    games = [GgfGame.from_moves(othello_games.random_game(seed)) for seed in (1, 2, 3)]
    path = tmp_path / "games.ggf"
    write_games(path, games)
    assert read_games(path) == games
    assert len(path.read_text().splitlines()) == 3
    assert parse_games("\n\n" + format_games(games) + "  \n") == games
    assert parse_games("") == []


@pytest.mark.parametrize(
    ("text", "message"),
    [
        (f"(;{START_BOARD}B[z9];)", "move 1 B[z9]: 'z9' is not a square or PA"),
        (f"(;{START_BOARD}B[a1];)", "move 1 B[a1]: a1 is not legal for black"),
        (f"(;{START_BOARD}W[f5];)", "it is black's turn"),
        (f"(;{START_BOARD}B[PA];)", "black may not pass with a legal move"),
        (f"(;{START_BOARD}B[f5/x];)", "'x' is not a number"),
        (f"(;{START_BOARD}B[f5/1/2/3];)", "more than square/eval/time"),
        ("(;GM[Othello]B[f5", "has no closing ']'"),
        ("(;GM[Othello]B[f5]", "ends before ';)'"),
        ("(;GM[Othello]B f5;)", "property B has no '[value]'"),
        ("(;GM[Othello]!;)", "unexpected '!;)'"),
        ("GM[Othello]", "expected '(;'"),
        ("(;BO[10 " + "-" * 100 + " *];)", "board size 10 is not 8"),
        ("(;BO[8 " + "-" * 63 + " *];)", "found 64 symbols"),
        ("(;BO[8 " + "-" * 63 + "# *];)", "'#' for h8"),
        ("(;BO[8 " + "-" * 64 + " -];)", "side to move must be * or O"),
        (f"(;{START_BOARD}B[f5]{START_BOARD};)", "a second BO"),
    ],
)
def test_errors_name_the_bad_token(text, message):
    with pytest.raises(GgfError, match="^game 1") as caught:
        parse_games(text)
    assert message in str(caught.value)


def test_an_error_names_the_game_and_its_players():
    good = parse_game(NBOARD_EXAMPLE).text()
    bad = f"(;PB[ann]PW[bob]{START_BOARD}B[f5]W[f5];)"
    with pytest.raises(GgfError, match=r"^game 2 \(ann - bob\): move 2 W\[f5\]: f5 is not legal for white"):
        parse_games(good + "\n" + bad)


def test_a_move_after_the_end_is_refused(game_with_pass):
    finished = GgfGame.from_moves(game_with_pass).text()
    with pytest.raises(GgfError, match="comes after the end of the game"):
        parse_game(finished.replace(";)", "B[PA];)"))


def test_passes_as_ggs_and_nboard_spell_them(game_with_pass):
    written = GgfGame.from_moves(game_with_pass).text()
    for spelling in ("pass", "PASS", "pa"):
        again = parse_game(written.replace("B[PA]", f"B[{spelling}]").replace("W[PA]", f"W[{spelling}]"))
        assert [m.square for m in again.moves] == game_with_pass


def test_lines_that_start_with_a_count(game_with_pass):
    games = [GgfGame.from_moves(game_with_pass), parse_game(NBOARD_EXAMPLE)]
    counted = "".join(f"{number} {game.text()}\n" for number, game in enumerate(games, start=1))
    assert parse_games(counted) == games
    with pytest.raises(GgfError, match="game 1: expected"):
        parse_games("1 2 (;GM[Othello];)")


@pytest.mark.parametrize(
    ("value", "written"),
    [("d3/0.001/0.0005", "d3/0.001/0.0005"), ("d3/1.2/3", "d3/1.20/3.00"), ("d3/-0.00/12.345", "d3/0.00/12.345")],
)
def test_evaluations_and_times_keep_their_precision(value, written):
    (move,) = parse_game(f"(;{START_BOARD}B[{value}];)").moves
    assert move.text() == f"B[{written}]"
    assert parse_game(f"(;{START_BOARD}{move.text()};)").moves == (move,)


@pytest.mark.parametrize(
    ("text", "clock"),
    [
        ("15:00", GgfClock(900.0)),
        ("1:00:00", GgfClock(3600.0)),
        ("05:00/00:00/02:00", GgfClock(300.0, 0.0, 120.0)),
        ("05:00,N30/00:02,N/01:00,5", GgfClock(300.0, 2.0, 60.0)),  # GGS's move counts and flags
        ("32", GgfClock(32.0)),
        ("0", None),  # NBoard's untimed games
        ("00:00//", None),
        ("?", None),
        ("", None),
        (None, None),
    ],
)
def test_clock_forms(text, clock):
    assert parse_clock(text) == clock


@pytest.mark.parametrize(("seconds", "text"), [(32, "00:32"), (0.5, "00:01"), (900, "15:00"), (3661, "1:01:01")])
def test_clocks_are_written_as_ggs_writes_them(seconds, text):
    assert format_clock(seconds) == text
    assert parse_clock(text) == GgfClock(float(-(-seconds // 1)))


def test_each_side_has_its_own_clock_when_tb_and_tw_are_given():
    game = parse_game(NBOARD_EXAMPLE.replace("TI[15:00]", "TI[15:00]TB[05:00]"))
    assert (game.clock_of(1), game.clock_of(2)) == (GgfClock(300.0), GgfClock(900.0))
