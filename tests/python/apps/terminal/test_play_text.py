"""The texts of the terminal game: the board's marks, the result line with the
empty squares given to the winner, and the finished board's status line."""

import pytest
from flipcore import Position, replay_record
from flipcore.draw.text import draw_board
from flipcore.game.result import final_score
from flipcore.engine.search import Progress, SearchResult
from flipcore.apps.terminal.render import engine_move, game_over


@pytest.mark.parametrize(
    "squares, human, score, line",
    [
        (
            "XO" + "-" * 62,  # after X's c1: X 3, O 0
            1,
            None,
            "Game over: X (black) wins 64-0 (3-0 on the board, 61 empty squares given to the winner). You win.",
        ),
        ("XXX" + "-" * 61, 2, (64, 0), None),
        ("O" * 33 + "X" * 31, 1, (31, 33), "Game over: O (white) wins 33-31. The engine wins."),
        ("X" * 63 + "-", 1, (64, 0), "Game over: X (black) wins 64-0 (63-0 on the board, 1 empty square given to the winner). You win."),
        ("O" + "-" * 62 + "X", 1, (32, 32), "Game over: a draw 32-32 (1-1 on the board, 62 empty squares shared). A draw."),
        ("XXXXXXXX" * 4 + "OOOOOOOO" * 4, 2, (32, 32), "Game over: a draw 32-32. A draw."),
        ("-" * 10 + "O" * 5 + "-" * 49, 1, (0, 64), "Game over: O (white) wins 64-0 (5-0 on the board, 59 empty squares given to the winner). The engine wins."),
    ],
)
def test_the_result_gives_the_empty_squares_to_the_winner(squares, human, score, line):
    position = Position.from_string(squares + "X")
    if squares.startswith("XO"):
        position = replay_record("c1", Position.from_string(squares + "O")).position
    if score is not None:
        assert final_score(position) == score
    if line is not None:
        assert game_over(position, human) == line


def test_a_running_game_has_no_result():
    with pytest.raises(ValueError, match="not over"):
        final_score(replay_record("f5").position)


@pytest.mark.parametrize(
    "record, last, flipped, row, drawn",
    [
        # d3 by X turns d4: the move in brackets, the turned disc in lower case.
        ("d3", (3, 2), [(3, 3)], 2, "  3 . . .[X]. . . ."),
        ("d3", (3, 2), [(3, 3)], 3, "  4 . . . x X . . ."),
        # At the edges the brackets take the row label's space or end the row.
        ("", (0, 3), [], 3, "  4[.]. . O X . . ."),
        ("", (7, 4), [(4, 4)], 4, "  5 . . . X o . .[.]"),
    ],
)
def test_the_last_move_and_its_flips_are_marked_in_line(record, last, flipped, row, drawn):
    lines = draw_board(replay_record(record).position, last=last, flipped=flipped).splitlines()
    assert lines[1 + row] == drawn
    assert all(len(line.rstrip("]")) == 19 for line in lines[1:9])


@pytest.mark.parametrize(
    "position, status",
    [
        (replay_record("f5").position, "    X 4  O 1   O to move"),
        (replay_record("e6f4e3f6g5d6e7f5c5").position, "    X 13  O 0   game over"),
        (Position.from_string("-" * 64 + "O"), "    X 0  O 0   game over"),
    ],
)
def test_the_status_line_names_the_side_to_move_until_the_game_is_over(position, status):
    assert draw_board(position).splitlines()[-1] == status


D3, C3, C4, C5 = (3, 2), (2, 2), (2, 3), (2, 4)


@pytest.mark.parametrize(
    "pv, earlier, extra",
    [
        ([D3, C3, C4], [Progress(2, 0.5, D3, (D3, C5), 0.1)], None),  # complete: nothing more
        ([D3], [Progress(2, 0.5, D3, (D3, C5), 0.1)], "  line at depth 2: d3 c5"),
        ([D3], [Progress(1, 0.5, D3, (D3,), 0.1), Progress(2, 0.5, C4, (C4, C5), 0.1)], None),  # other moves
        ([D3, None], [Progress(2, 0.5, D3, (D3, None, C5), 0.1)], "  line at depth 2: d3 pass c5"),
    ],
)
def test_a_line_cut_short_by_the_deadline_gets_an_earlier_depths_line(pv, earlier, extra):
    result = SearchResult([D3], 0.5, 3, 0.25, best=D3, ties=[D3], pv=pv)
    lines = engine_move(1, result, earlier)
    assert lines[0] == "Engine (X) plays d3, value +0.50, depth 3, 0.250 s"
    assert lines[1] == "  line: " + " ".join("pass" if m is None else {D3: "d3", C3: "c3", C4: "c4"}[m] for m in pv)
    assert lines[2:] == ([] if extra is None else [extra])


def test_hint_n_headline_agrees_with_its_list_after_a_deeper_search(tmp_path):
    # A depth-6 analysis leaves entries that answer the depth-4 root directly,
    # while the list values each move with its own depth-3 search: the headline
    # must name the moves the list marks "=" and give their value.
    from flipcore import Engine
    from flipcore.apps.terminal.render import hint, ranked_moves

    position = replay_record("f5d6c3d3c4f4f6f3e6e7").position
    with Engine(tmp_path / "ai-data.bin", autosave=False) as engine:
        engine.best_moves(position, depth=6)
        result = engine.best_moves(position, depth=4)
        values = engine.move_values(position, depth=4)
    listed = ranked_moves(values, len(values), 4)[1:]
    equal = [line.split()[1] for line in listed if line.endswith(" =")]
    headline = hint(result, values)[0]
    assert headline.startswith(f"Hint: {' '.join(equal)}") and f"value {listed[0].split()[2]}" in headline
