"""The game API: positions, notation, records, rules, passes and the end."""

import random

import pytest

from flipcore import (
    Board,
    Position,
    RecordError,
    board_string,
    disc_counts,
    flips,
    format_record,
    is_game_over,
    legal_moves,
    must_pass,
    parse_board_string,
    parse_record,
    parse_side,
    parse_square,
    pass_turn,
    play,
    play_out,
    replay,
    replay_record,
    square_name,
    start_position,
    winner,
)

TIGER = "f5d6c3d3c4"
# The shortest possible game: X wipes O out after nine moves.
WIPEOUT = "e6f4e3f6g5d6e7f5c5"


def board_from(text: str) -> list[list[int]]:
    """A board from 8 lines of `.XO`, row 1 first."""
    rows = text.split()
    return [[{".": 0, "X": 1, "O": 2}[c] for c in row] for row in rows]


def random_game(rng: random.Random) -> list[Position]:
    """Every position of one random game, passes included as their own step."""
    return list(play_out(Board(), lambda position: rng.choice(legal_moves(position))).positions)


# ------------------------------------------------------------------ squares


@pytest.mark.parametrize("move, name", [((0, 0), "a1"), ((3, 2), "d3"), ((7, 0), "h1"), ((0, 7), "a8"), ((7, 7), "h8")])
def test_square_names_follow_othello_notation(move, name):
    assert square_name(move) == name
    assert parse_square(name) == move
    assert parse_square(name.upper()) == move


def test_every_square_round_trips():
    for row in range(8):
        for col in range(8):
            assert parse_square(square_name((col, row))) == (col, row)


@pytest.mark.parametrize("text", ["", "a", "i1", "a0", "a9", "d33", "3d", "--"])
def test_malformed_squares_are_refused(text):
    with pytest.raises(ValueError):
        parse_square(text)


@pytest.mark.parametrize("move", [(8, 0), (0, 8), (-1, 3)])
def test_off_board_squares_have_no_name(move):
    with pytest.raises(ValueError):
        square_name(move)


# ---------------------------------------------------------------- positions


def test_start_position_matches_the_engine_layout():
    start = start_position()
    board = start.board()
    assert board[3][3] == board[4][4] == 2
    assert board[3][4] == board[4][3] == 1
    assert sum(v != 0 for row in board for v in row) == 4
    assert start.to_move == 1
    # d4 and e5 belong to side 2, d5 and e4 to side 1.
    assert [start.at(parse_square(s)) for s in ("d4", "e5", "d5", "e4")] == [2, 2, 1, 1]
    assert [square_name(m) for m in legal_moves(start)] == ["d3", "c4", "f5", "e6"]


def test_board_conversion_round_trips_and_is_a_copy():
    position = replay_record(TIGER).position
    board = position.board()
    assert Position.from_board(board, position.to_move) == position
    board[0][0] = 1
    assert position.at((0, 0)) == 0


@pytest.mark.parametrize(
    "board, to_move",
    [
        ([[0] * 8] * 7, 1),
        ([[0] * 8] * 7 + [[0] * 9], 1),
        ([[0] * 8] * 7 + [[0] * 7 + [3]], 1),
        ([[0] * 8] * 8, 0),
        ([[0] * 8] * 8, 3),
    ],
)
def test_malformed_boards_are_refused(board, to_move):
    with pytest.raises(ValueError):
        Position.from_board(board, to_move)


def test_board_strings_round_trip():
    position = replay_record(TIGER).position
    text = board_string(position)
    assert len(text) == 64
    assert parse_board_string(text, position.to_move) == position
    assert parse_board_string(text.replace("-", ".").lower(), position.to_move) == position
    # a1 first, then along row 1: the start's e4 is character 8 * 3 + 4.
    assert board_string(start_position())[8 * 3 + 3 : 8 * 3 + 5] == "OX"


@pytest.mark.parametrize("text, message", [("-" * 63, "64 squares"), ("-" * 63 + "Z", "on h8")])
def test_bad_board_strings_name_the_fault(text, message):
    with pytest.raises(ValueError, match=message):
        parse_board_string(text, 1)


@pytest.mark.parametrize("text, side", [("1", 1), ("X", 1), ("black", 1), ("2", 2), ("o", 2), ("White", 2)])
def test_side_names(text, side):
    assert parse_side(text) == side


# -------------------------------------------------------------------- rules


def test_flips_walk_every_bracketing_line_and_stop_at_gaps():
    board = board_from(
        """
        X.......
        .OO.....
        .X.OOX..
        ..O.....
        ..X.....
        ........
        ........
        ........
        """
    )
    position = Position.from_board(board, 1)
    assert sorted(flips(position, (2, 2))) == sorted([(3, 2), (4, 2), (2, 3), (1, 1)])
    assert legal_moves(position) == [(1, 0), (3, 0), (2, 2), (3, 4)]
    after = play(position, (2, 2))
    assert after.to_move == 2
    assert after.at((2, 1)) == 2  # its line ends on an empty square: not flipped
    assert disc_counts(after) == (9, 1)


@pytest.mark.parametrize("move", [(3, 3), (0, 0), (7, 7)])
def test_illegal_moves_are_refused(move):
    with pytest.raises(ValueError, match="not a legal move"):
        play(start_position(), move)


def test_pass_position():
    # O holds b1 only, flanked by X on a1: O cannot bracket anything, X can.
    position = parse_board_string("XO" + "-" * 62, 2)
    assert legal_moves(position) == []
    assert must_pass(position)
    assert not is_game_over(position)
    with pytest.raises(ValueError, match="not over"):
        winner(position)
    passed = pass_turn(position)
    assert passed.to_move == 1 and legal_moves(passed) == [(2, 0)]
    final = play(passed, (2, 0))
    assert is_game_over(final)
    assert disc_counts(final) == (3, 0)
    assert winner(final) == 1


def test_game_end_winner_and_draw():
    wipeout = replay_record(WIPEOUT).position
    assert is_game_over(wipeout)
    assert disc_counts(wipeout) == (13, 0)
    assert winner(wipeout) == 1
    draw = parse_board_string("XXXXXXXX" * 4 + "OOOOOOOO" * 4, 1)
    assert is_game_over(draw) and winner(draw) == 0
    o_wins = parse_board_string("O" * 33 + "X" * 31, 2)
    assert winner(o_wins) == 2


def test_start_is_not_over():
    with pytest.raises(ValueError):
        winner(start_position())


# ------------------------------------------------------------------ records


def test_known_record_is_parsed_and_written_back():
    game = replay_record(TIGER.upper())
    assert format_record(game.moves) == TIGER
    assert [square_name(m) for m in game.moves] == ["f5", "d6", "c3", "d3", "c4"]
    assert len(game.positions) == 6
    assert [p.to_move for p in game.positions] == [1, 2, 1, 2, 1, 2]
    assert disc_counts(game.position) == (6, 3)
    assert board_string(game.position)[16:40] == "--XO----" "--XXX---" "---OXX--"
    assert parse_record(" f5 d6\nc3 ") == [(5, 4), (3, 5), (2, 2)]


@pytest.mark.parametrize(
    "record, message",
    [
        ("f5d6z9", "move 3 'z9' is not a square"),
        ("f5d", "move 2 'd' is not a square"),
        ("f5d6c3a1", "move 4 'a1' is not legal for side 2"),
        ("f5f5", "move 2 'f5' is not legal for side 2"),
        ("d6", "move 1 'd6' is not legal for side 1"),
        (WIPEOUT + "a1", "move 10 'a1' comes after the end of the game"),
    ],
)
def test_bad_records_name_the_first_bad_move(record, message):
    with pytest.raises(RecordError) as caught:
        replay_record(record)
    assert str(caught.value) == message


def test_passes_are_implicit_in_records():
    rng = random.Random(7)
    for _ in range(200):
        positions = random_game(rng)
        if any(must_pass(p) for p in positions[:-1]):
            break
    else:
        pytest.fail("no random game with a pass in 200 tries")
    moves = [
        next(m for m in legal_moves(before) if play(before, m) == after)
        for before, after in zip(positions, positions[1:])
        if legal_moves(before)
    ]
    record = format_record(moves)
    game = replay_record(record)
    assert game.position == positions[-1]
    assert format_record(game.moves) == record
    # Somewhere the same side moves twice running: the pass was replayed.
    sides = [p.to_move for p in game.positions[:-1]]
    assert any(a == b for a, b in zip(sides, sides[1:]))


def test_replay_from_a_given_position_passes_first():
    position = parse_board_string("XO" + "-" * 62, 2)
    game = replay([(2, 0)], position)
    assert game.positions[0].to_move == 1
    assert is_game_over(game.position)


def test_push_takes_square_names_and_pass():
    board = Board()
    for move in ("f5", (3, 5), "C3"):
        board.push(move)
    assert board.move_stack == [(5, 4), (3, 5), (2, 2)]
    with pytest.raises(ValueError):
        board.push("pass")  # the side to move has moves
    with pytest.raises(ValueError):
        board.push("z9")
