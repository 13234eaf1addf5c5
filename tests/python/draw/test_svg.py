"""Pictures: SVG boards and graphs read back as XML, the value wording, and
the evaluation graph files written by `analyze --plot`."""

import random
import xml.etree.ElementTree as ET

import pytest

from flipcore import (
    Position,
    legal_moves,
    parse_board_string,
    replay,
    replay_record,
    start_position,
)
from flipcore.apps.cli import main
from flipcore.game.opponents import random_move
from flipcore.draw.plot import write_evaluation_graph
from flipcore.game.rules import is_game_over
from flipcore.draw.svg import board, graph
from flipcore.draw.words import describe_advantage, describe_evaluation, short_evaluation
from flipcore.game.value_scale import Evaluation
from flipcore.apps.web.game_line import GameLine

NS = "{http://www.w3.org/2000/svg}"


def squares_of(svg_text):
    root = ET.fromstring(svg_text)
    return {g.get("data-square"): g for g in root.iter(f"{NS}g") if g.get("data-square")}


def random_game(seed):
    rng = random.Random(seed)
    moves, position = [], start_position()
    while not is_game_over(position):
        moves.append(random_move(position, rng))
        position = replay(moves).position
    return replay(moves)


@pytest.mark.parametrize(
    "position",
    [
        start_position(),
        replay_record("f5d6c3d3c4f4f6").position,
        random_game(3).position,  # finished: no legal moves anywhere
        parse_board_string("O" * 63 + "-", 1),  # X to move with no move at all
    ],
    ids=["start", "middle", "finished", "stuck"],
)
def test_board_squares_read_back_as_the_position(position):
    squares = squares_of(board(position))
    assert len(squares) == 64
    read = Position(
        tuple(int(squares[f"{'abcdefgh'[i % 8]}{i // 8 + 1}"].get("data-cell")) for i in range(64)),
        position.to_move,
    )
    assert read == position
    legal = {name for name, g in squares.items() if g.get("data-legal")}
    assert legal == {f"{'abcdefgh'[c]}{r + 1}" for c, r in legal_moves(position)}


def test_last_move_flips_values_and_best_are_marked_on_their_squares():
    line = GameLine(moves=[(5, 4), (3, 5), (2, 2)])  # f5 d6 c3: c3 turns d4
    values = {(2, 3): Evaluation(3.25), (4, 2): Evaluation(exact=-6), (4, 5): Evaluation(0.1 + 0.2)}
    text = board(
        line.position,
        last_move=line.last_move(),
        flipped=line.flipped(),
        values=values,
        best=[(2, 3)],
    )
    squares = squares_of(text)
    assert [n for n, g in squares.items() if g.get("data-last")] == ["c3"]
    assert [n for n, g in squares.items() if g.get("data-flipped")] == ["d4"]
    # Values travel exactly (repr round trip), whatever is printed on the square.
    assert {n: float(g.get("data-value")) for n, g in squares.items() if g.get("data-value")} == {
        "c4": 3.25,
        "e6": 0.1 + 0.2,
    }
    assert {n: int(g.get("data-exact")) for n, g in squares.items() if g.get("data-exact")} == {"e3": -6}
    assert [n for n, g in squares.items() if g.get("data-best")] == ["c4"]
    labels = {n: "".join(t.text for t in g.iter(f"{NS}text")) for n, g in squares.items()}
    assert labels["c4"] == "+3.2" and labels["e3"] == "O+6"


def test_coordinates_size_and_notebook_hook():
    position = start_position()
    root = ET.fromstring(board(position, size=123))
    assert root.get("width") == "123"
    texts = [t.text for t in root.iter(f"{NS}text")]
    assert set("abcdefgh") <= set(texts) and set("12345678") <= set(texts)
    assert position._repr_svg_() == board(position)
    assert not any(g.get("data-legal") for g in squares_of(board(position, marks=())).values())


@pytest.mark.parametrize(
    "kwargs",
    [
        {"size": 0},
        {"marks": [(8, 0)]},
        {"last_move": (0, 9)},
        {"values": {(-1, 2): Evaluation(1.0)}},
        {"flipped": [(3, 8)]},
    ],
)
def test_board_refuses_what_is_not_a_square_or_a_size(kwargs):
    with pytest.raises(ValueError):
        board(start_position(), **kwargs)


def test_graph_has_one_point_per_ply_and_keeps_proven_results_inside():
    values = [Evaluation(0.0), Evaluation(1.5), None, Evaluation(-30.0), Evaluation(exact=4), Evaluation(exact=-10)]
    root = ET.fromstring(graph(values, current=2))
    points = [c for c in root.iter(f"{NS}circle") if c.get("data-ply") is not None]
    assert [int(c.get("data-ply")) for c in points] == list(range(len(values)))
    known = [c.get("data-value") is not None or c.get("data-exact") is not None for c in points]
    assert known == [v is not None for v in values]
    ys = [float(c.get("cy")) for c in points]
    top, bottom = 0, float(root.get("viewBox").split()[3])
    assert all(top < y < bottom for y in ys)
    assert ys[4] < ys[1] < ys[0] < ys[3] < ys[5]  # X's gains go up, O's down, wins at the edges
    assert len([line for line in root.iter(f"{NS}line") if line.get("class") == "current"]) == 1


@pytest.mark.parametrize(
    ("evaluation", "words", "short"),
    [
        (Evaluation(3.25), "+3.25", "+3.2"),
        (Evaluation(-254.19), "-254.19", "-254"),
        (Evaluation(0.0), "+0.00", "+0.0"),
        # The module's score of a line that stopped without a move: no result.
        (Evaluation(100006.0), "+100006.00 (search line end, not a proven result)", "+100k"),
        (Evaluation(-100003.0), "-100003.00 (search line end, not a proven result)", "-100k"),
        (Evaluation(100006.0, exact=6), "X wins by 6 (exact)", "X+6"),
        (Evaluation(exact=-3), "O wins by 3 (exact)", "O+3"),
        (Evaluation(exact=0), "a draw (exact)", "="),
    ],
)
def test_value_wording(evaluation, words, short):
    assert describe_evaluation(evaluation) == words
    assert short_evaluation(evaluation) == short


@pytest.mark.parametrize(
    ("evaluation", "side", "words", "short"),
    [
        (Evaluation(-424.77), 2, "O +425: O has a clear edge", "+425"),
        (Evaluation(-424.77), 1, "X -425: O has a clear edge", "-425"),
        (Evaluation(12.4), 2, "O -12: about even", "-12.4"),
        (Evaluation(-29.9), 1, "X -30: about even", "-29.9"),
        (Evaluation(30.0), 1, "X +30: X has a small edge", "+30.0"),
        (Evaluation(150.0), 2, "O -150: X has a clear edge", "-150"),
        (Evaluation(1591.0), 2, "O -1591: X has a large edge", "-1591"),
        (Evaluation(-100014.0), 2, "O +100014.00 (search line end, not a proven result)", "+100k"),
        # A proven value names the winner whoever looks at it.
        (Evaluation(5.0, exact=-4), 1, "O wins by 4 (exact)", "O+4"),
        (Evaluation(exact=0), 2, "a draw (exact)", "="),
    ],
)
def test_values_from_one_sides_view(evaluation, side, words, short):
    assert describe_advantage(evaluation, side) == words
    assert short_evaluation(evaluation, side) == short


@pytest.mark.parametrize("suffix", [".svg", ".png", ".PNG"])
def test_evaluation_graph_files(tmp_path, suffix):
    path = tmp_path / "out" / f"graph{suffix}"
    write_evaluation_graph([Evaluation(v) for v in (0.0, 2.5, -4.0)] + [Evaluation(exact=12)], path, title="test")
    data = path.read_bytes()
    if suffix.lower() == ".png":
        assert data.startswith(b"\x89PNG\r\n\x1a\n")
    else:
        assert ET.fromstring(data).tag == f"{NS}svg"


@pytest.mark.parametrize(
    ("name", "values"), [("graph.jpg", [Evaluation(1.0)]), ("graph", [Evaluation(1.0)]), ("graph.svg", [])]
)
def test_evaluation_graph_refuses_bad_targets(tmp_path, name, values):
    with pytest.raises(ValueError):
        write_evaluation_graph(values, tmp_path / name)
    assert list(tmp_path.iterdir()) == []


def test_analyze_plot_writes_a_point_per_position(tmp_path, capsys):
    game = random_game(11)
    record = "".join(f"{'abcdefgh'[c]}{r + 1}" for c, r in game.moves)
    target = tmp_path / "game.svg"
    status = main(
        [
            "analyze",
            "--moves",
            record,
            "--depth",
            "1",
            "--plot",
            str(target),
            "--ai-data",
            str(tmp_path / "ai.bin"),
            "--no-save",
        ]
    )
    assert status == 0
    assert f"{len(game.positions)} positions" in capsys.readouterr().out
    root = ET.fromstring(target.read_bytes())
    assert root.tag == f"{NS}svg"
    assert not (tmp_path / "ai.bin").exists()


@pytest.mark.parametrize(
    "argv",
    [
        ["--board", "-" * 64, "--to-move", "X", "--plot", "g.svg"],
        ["--moves", "f5d6", "--plot", "g.gif"],
        ["--moves", "f5f5", "--plot", "g.svg"],
    ],
)
def test_analyze_plot_usage_errors(tmp_path, monkeypatch, argv):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as exit_info:
        main(["analyze", *argv, "--ai-data", str(tmp_path / "ai.bin")])
    assert exit_info.value.code == 2
    assert list(tmp_path.iterdir()) == []
