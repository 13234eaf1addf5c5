"""The Engine: its AI data file, searches to a depth or a time budget, move
values, and agreement between the engine and the package's rules."""

import math
import random

import pytest

import aidata
from flipcore import (
    Board,
    Engine,
    legal_moves,
    must_pass,
    parse_board_string,
    play_out,
    replay_record,
    start_position,
)
from flipcore.engine.search.deepening import predict_next

OPENING = [(3, 2), (2, 3), (5, 4), (4, 5)]  # d3 c4 f5 e6, in generation order


@pytest.fixture
def engine(tmp_path):
    with Engine(tmp_path / "ai-data.bin", depth=2) as e:
        yield e


def playout_positions(seed: int, games: int) -> list:
    """The positions of random games in which a side is to move, passes included."""
    rng = random.Random(seed)
    positions = []
    for _ in range(games):
        board = play_out(Board(), lambda position: rng.choice(legal_moves(position)))
        positions.extend(board.positions[:-1])
    return positions


# ------------------------------------------------------------- the AI data file


def test_close_saves_and_the_next_engine_starts_with_the_table(tmp_path):
    path = tmp_path / "sub" / "ai-data.bin"
    with Engine(path, depth=3) as first:
        first.best_moves(start_position())
        size = first.table_size()
    assert size > 0
    saved = aidata.read(path)
    assert len(saved.records) == size
    with Engine(path, depth=3) as second:
        assert second.table_size() == size
        again = second.best_moves(start_position())
    assert again.moves == OPENING
    assert aidata.read(path).k1 == saved.k1  # the same keys, not fresh ones


def test_no_autosave_writes_nothing(tmp_path):
    path = tmp_path / "ai-data.bin"
    with Engine(path, autosave=False) as e:
        e.best_moves(start_position(), depth=2)
    assert not path.exists()


def test_a_failing_game_still_saves(tmp_path):
    path = tmp_path / "ai-data.bin"
    with pytest.raises(ZeroDivisionError):
        with Engine(path, depth=2) as e:
            e.best_moves(start_position())
            raise ZeroDivisionError
    assert len(aidata.read(path).records) > 0


def test_one_engine_at_a_time(tmp_path):
    with Engine(tmp_path / "a.bin"):
        with pytest.raises(RuntimeError, match="already open"):
            Engine(tmp_path / "b.bin")
    e = Engine(tmp_path / "b.bin")  # the first one is closed now
    e.close()
    e.close()  # a second close is harmless
    with pytest.raises(RuntimeError, match="closed"):
        e.best_moves(start_position())


@pytest.mark.parametrize("depth", [-1, 1.5, True])
def test_bad_depths_are_refused(engine, depth):
    with pytest.raises(ValueError):
        engine.best_moves(start_position(), depth=depth)


# ------------------------------------------------------------------ searching


@pytest.mark.parametrize("depth", [1, 2, 3, 4])
def test_opening_moves_at_each_depth(engine, depth):
    result = engine.best_moves(start_position(), depth=depth)
    assert result.moves == OPENING
    assert result.depth == depth
    assert result.seconds >= 0


def test_no_move_is_an_empty_result(engine):
    # O on c1 has no line to bracket; X, with more discs, could play d1.
    position = parse_board_string("XXO" + "-" * 61, 2)
    result = engine.best_moves(position, depth=3)
    assert result.moves == []
    assert result.value > 50000  # scored as a game finished in X's favour


def test_a_tiny_budget_still_searches_depth_one(engine):
    result = engine.best_moves(start_position(), seconds=1e-9)
    assert result.depth == 1
    assert result.moves == OPENING


def test_a_budget_never_searches_past_the_last_empty_square(engine):
    position = next(p for p in playout_positions(seed=3, games=1) if p.cells.count(0) <= 8 and legal_moves(p))
    result = engine.best_moves(position, seconds=30)
    assert result.depth == position.cells.count(0)
    assert set(result.moves) <= set(legal_moves(position))


def test_depth_and_budget_exclude_each_other(engine):
    with pytest.raises(ValueError):
        engine.best_moves(start_position(), depth=2, seconds=1)


@pytest.mark.parametrize(
    "times, predicted",
    [
        ([0.01], 0.3),  # one sample: assume the steepest growth
        ([0.01, 0.04], 0.16),  # the last growth, 4x, carries on
        ([1.0, 1.0], 1.5),  # a table hit is no sign the next depth is free
        ([0.001, 1.0], 30.0),  # growth is capped
    ],
)
def test_prediction_of_the_next_depth(times, predicted):
    assert predict_next(times) == pytest.approx(predicted)


# ---------------------------------------------------------------- move values


def test_depth_one_values_are_the_childrens_static_scores(engine):
    position = replay_record("f5d6c3").position
    values = engine.move_values(position, 1)
    best = engine.best_moves(position, depth=1)
    assert {v.move for v in values} == set(legal_moves(position))
    top = values[0].value
    assert best.value == top
    assert set(best.moves) == {v.move for v in values if v.value == top}


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("depth", [2, 3])
def test_move_values_agree_with_the_root_search(tmp_path, seed, depth):
    positions = [p for p in playout_positions(seed, 1) if legal_moves(p)][10:40:6]
    with Engine(tmp_path / "ai-data.bin", depth=depth, autosave=False) as engine:
        for position in positions:
            best = engine.best_moves(position)
            values = engine.move_values(position)
            ordered = [v.value for v in values]
            # Best first for the side to move: side 1 maximises, side 2 minimises.
            assert ordered == sorted(ordered, reverse=position.to_move == 1)
            assert values[0].value == best.value
            by_move = {v.move: v.value for v in values}
            assert by_move[best.moves[0]] == best.value
            # Moves tied with the first may be bounds: never better than it.
            for move in best.moves:
                assert (by_move[move] <= best.value) if position.to_move == 1 else (by_move[move] >= best.value)


def test_move_values_need_depth_one(engine):
    with pytest.raises(ValueError):
        engine.move_values(start_position(), 0)


# ---------------------------------------------------- the engine and the rules


@pytest.mark.parametrize("depth", [1, 2])
def test_engine_moves_are_legal_and_its_no_move_is_a_pass(tmp_path, depth):
    import _flipcore

    positions = playout_positions(seed=depth, games=40 // depth)
    assert any(must_pass(p) for p in positions), "the playouts should include a pass"
    with Engine(tmp_path / "ai-data.bin", autosave=False):
        for position in positions:
            result = _flipcore.minimax_moves(position.board(), position.to_move, depth, -math.inf, math.inf)
            legal = legal_moves(position)
            assert set(result["moves"]) <= set(legal), position
            assert (result["moves"] == []) == (legal == []), position


def test_an_engine_without_a_path_uses_the_default_file(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    from flipcore import default_ai_data_path

    assert default_ai_data_path() == tmp_path / "flipcore" / "ai-data.bin"
    with Engine(depth=2) as engine:
        assert engine.path == default_ai_data_path()
        result = engine.best_moves(start_position())
        values = engine.move_values(start_position())
    assert default_ai_data_path().stat().st_size > 0
    # Answers read as words.
    assert str(result) == "d3 c4 f5 e6 (equal best), value " + str(result.evaluation) + ", depth 2"
    assert str(values[0]).split()[0] in {"d3", "c4", "f5", "e6"}
