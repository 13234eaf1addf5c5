"""Exact answers near the end: at most `exact_empties` empty squares, both
engines answer with the endgame solver's result (passes included, empty
squares to the winner) instead of the module's heuristic one."""

import pytest
from flipcore import Engine, Position, legal_moves, parse_board_string, play, result_of
from flipcore.engine.worker import WorkerEngine

from reference_minimax import exact_margin

# O must pass; X's d1 then leaves neither side a move: X wins 64-0, while the
# module scores the line's end as 4 discs plus its bonus.
O_MUST_PASS = parse_board_string("XXO" + "-" * 61, 2)
# Ten empties, O to move, where the moves' results differ (a8 best for O).
TEN_EMPTIES = Position.from_string("X" * 20 + "O" * 20 + "X" * 10 + "-" * 10 + "O" * 4 + "O")


@pytest.fixture(params=["in-process", "worker"])
def engine(request, tmp_path):
    if request.param == "worker":
        with WorkerEngine(None, depth=3, exact_empties=64) as worker:
            yield worker
    else:
        with Engine(tmp_path / "ai-data.bin", depth=3, autosave=False, exact_empties=64) as local:
            yield local


def test_a_pass_then_the_end_is_answered_with_the_real_result(engine):
    result = engine.best_moves(O_MUST_PASS)
    assert (result.exact, result.passes, result.best, result.pv) == (64, True, None, [None, (3, 0)])
    assert str(result.evaluation) == "X wins by 64 (exact)"


def test_every_best_move_and_every_moves_result(engine):
    result = engine.best_moves(TEN_EMPTIES)
    values = engine.move_values(TEN_EMPTIES)
    expected = {move: exact_margin(play(TEN_EMPTIES, move)) for move in legal_moves(TEN_EMPTIES)}
    assert {v.move: v.exact for v in values} == expected
    best = min(expected.values())  # O minimises X's margin
    assert result.exact == best and sorted(result.ties) == sorted(m for m, v in expected.items() if v == best)
    assert result.best in result.ties and result.pv[0] == result.best
    # A time budget gets the same exact answer at once.
    assert engine.best_moves(TEN_EMPTIES, seconds=5.0).exact == best


def test_above_the_reach_answers_stay_heuristic(tmp_path):
    with Engine(tmp_path / "ai-data.bin", depth=3, autosave=False, exact_empties=9) as engine:
        result = engine.best_moves(TEN_EMPTIES)
        values = engine.move_values(TEN_EMPTIES)
    assert result.exact is None and all(v.exact is None for v in values)
    assert "wins" not in str(result.evaluation)


def test_a_finished_game_is_exact_by_counting(engine):
    finished = Position.from_string("X" + "-" * 62 + "O" + "X")
    result = engine.best_moves(finished)
    assert result.game_over and result.exact == result_of(finished).margin == 0


@pytest.mark.parametrize("count", [-1, 65, 1.5, True])
def test_the_reach_is_checked(tmp_path, count):
    with pytest.raises(ValueError, match="empty squares"):
        Engine(tmp_path / "ai-data.bin", exact_empties=count)
