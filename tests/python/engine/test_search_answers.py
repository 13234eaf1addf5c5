"""Honest answers, the same in the in-process Engine and the worker: verified
ties, passes, finished games, principal variations, seeded tie choice and
answers that came from a deeper stored entry."""

import random

import pytest
from flipcore import (
    Engine,
    is_game_over,
    legal_moves,
    parse_board_string,
    pass_turn,
    play,
    replay_record,
    start_position,
)
from flipcore.draw.words import describe_evaluation, describe_margin, describe_result
from flipcore.game.result import result_of
from flipcore.game.value_scale import carries_terminal_bonus
from flipcore.engine.worker import WorkerEngine

OPENING = [(3, 2), (2, 3), (5, 4), (4, 5)]  # d3 c4 f5 e6: all four truly tie

# O (on c1) has no move; X can play d1, after which O has no disc left.
O_MUST_PASS = parse_board_string("XXO" + "-" * 61, 2)
# Neither side can move: X has three discs and O none.
X_HAS_WON = parse_board_string("XXX" + "-" * 61, 1)


@pytest.fixture(params=["in-process", "worker"])
def engine(request, tmp_path):
    """Both engines, each on a table of its own."""
    if request.param == "worker":
        with WorkerEngine(None, depth=3) as worker:
            yield worker
    else:
        with Engine(tmp_path / "ai-data.bin", depth=3, autosave=False) as local:
            yield local


def playout(seed: int) -> list:
    """The positions of one random game where the side to move has a move."""
    rng = random.Random(seed)
    position, seen = start_position(), []
    while not is_game_over(position):
        moves = legal_moves(position)
        if moves:
            seen.append(position)
            position = play(position, rng.choice(moves))
        else:
            position = pass_turn(position)
    return seen


def replay_line(position, line):
    """Plays a principal variation (None = a pass); ValueError if illegal."""
    for move in line:
        if move is None:
            if legal_moves(position):
                raise ValueError("a pass where a move exists")
            position = pass_turn(position)
        else:
            position = play(position, move)
    return position


# --------------------------------------------------------------------- ties


def test_listed_moves_that_are_only_bounds_are_not_ties(engine):
    """The module may list a move whose exact value is worse than the best;
    `ties` keeps only the moves whose exact value is the best."""
    found = 0
    for seed in range(6):
        for position in playout(seed)[8:40:3]:
            result = engine.best_moves(position, depth=3)
            exact = {v.move: v.value for v in engine.move_values(position, 3)}
            assert result.ties == [m for m in result.moves if exact[m] == result.value]
            assert result.best == result.moves[0] and exact[result.best] == result.value
            found += len(result.moves) > len(result.ties)
    assert found, "some of these positions list a move that only bounds the best value"


@pytest.mark.parametrize("depth", [9, 13])
def test_after_f5_the_listed_replies_are_not_all_ties(engine, depth):
    """After f5 the module lists f6 with f4 (and at depth 13 d6) on the same
    value, though their exact values are worse for O."""
    position = replay_record("f5").position
    result = engine.best_moves(position, depth=depth)
    exact = {v.move: v.value for v in engine.move_values(position, depth)}
    assert len(result.moves) > 1
    assert result.ties == [result.best] == [result.moves[0]]
    assert all(exact[m] > result.value for m in result.moves[1:])


def test_the_opening_moves_all_tie(engine):
    result = engine.best_moves(start_position(), depth=4)
    assert result.moves == OPENING and result.ties == OPENING and result.best == (3, 2)


def test_seeded_choice_among_ties_is_repeatable_and_varied(tmp_path):
    def choices(seed: int) -> list:
        with Engine(tmp_path / "x.bin", depth=2, autosave=False, rng=random.Random(seed)) as local:
            return [local.best_moves(start_position()).best for _ in range(12)]

    picks = choices(7)
    assert set(picks) <= set(OPENING) and len(set(picks)) > 1
    assert choices(7) == picks
    with WorkerEngine(None, depth=2, rng=random.Random(7)) as worker:
        assert [worker.best_moves(start_position()).best for _ in range(12)] == picks


def test_the_chosen_move_leads_the_variation(tmp_path):
    with Engine(tmp_path / "x.bin", depth=4, autosave=False, rng=random.Random(3)) as local:
        for _ in range(6):
            result = local.best_moves(start_position())
            assert result.pv[0] == result.best and result.best in result.ties


# ---------------------------------------------------------- passes and ends


def test_a_side_that_must_pass_gets_the_value_after_the_pass(engine):
    result = engine.best_moves(O_MUST_PASS, depth=3)
    after = engine.best_moves(pass_turn(O_MUST_PASS), depth=3)
    assert (result.passes, result.game_over, result.best, result.moves) == (True, False, None, [])
    assert result.value == after.value
    assert result.pv[0] is None and result.pv[1:] == after.pv
    # After the pass X's d1 leaves O without a move: the module scores that line's
    # end as 4 discs plus its bonus, which is no result (the game goes 64-0).
    assert carries_terminal_bonus(result.value) and "wins" not in describe_evaluation(result.evaluation)


def test_a_finished_game_reports_its_result(engine):
    result = engine.best_moves(X_HAS_WON, depth=5)
    assert (result.game_over, result.passes, result.best, result.moves, result.pv) == (True, False, None, [], [])
    assert result.value == 3 + 100000  # the module's own score of the end
    assert result.exact == 64  # the 61 empty squares go to the winner
    assert describe_evaluation(result.evaluation) == "X wins by 64 (exact)"


@pytest.mark.parametrize(
    "board, margin, words, result",
    [
        ("X" + "-" * 62 + "O", 0, "a draw", "a draw 32-32 (1-1 on the board, 62 empty squares shared)"),
        ("XX" + "-" * 61 + "O", 62, "X wins by 62", "X (black) wins 63-1 (2-1 on the board, 61 empty squares given to the winner)"),
        ("X" + "-" * 61 + "OO", -62, "O wins by 62", "O (white) wins 63-1 (2-1 on the board, 61 empty squares given to the winner)"),
        ("X" * 40 + "O" * 24, 16, "X wins by 16", "X (black) wins 40-24"),
    ],
)
def test_finished_games_in_words(board, margin, words, result):
    finished = result_of(parse_board_string(board, 1))
    assert (finished.margin, describe_margin(finished.margin), describe_result(finished)) == (margin, words, result)


def test_a_budget_on_a_pass_still_answers(engine):
    result = engine.best_moves(O_MUST_PASS, seconds=0.2)
    assert result.passes and result.depth >= 1 and result.pv[0] is None


# ------------------------------------------------------- principal variation


@pytest.mark.parametrize("depth", [1, 4, 7])
def test_the_variation_is_a_legal_line_starting_with_the_best_move(engine, depth):
    for position in playout(11)[5:50:9]:
        result = engine.best_moves(position, depth=depth)
        assert result.pv[0] == result.best
        assert 1 <= len([m for m in result.pv if m is not None]) <= depth
        replay_line(position, result.pv)


# ------------------------------------------------------------ stored depths


def test_a_deeper_stored_answer_is_reported(engine):
    position = playout(2)[12]
    deep = engine.best_moves(position, depth=6)
    shallow = engine.best_moves(position, depth=3)
    assert deep.stored_depth is None
    assert shallow.stored_depth == 6
    assert (shallow.value, shallow.moves, shallow.depth) == (deep.value, deep.moves, 3)
    assert engine.best_moves(position, depth=1).stored_depth == 6


def test_a_stored_answer_contradicted_at_depth_1_is_forgotten():
    from flipcore.engine.search.stored import StoredDepths

    position = playout(2)[12]
    stored = StoredDepths()
    stored.note(position, 5, 1.5, [(2, 3)])
    assert stored.note(position, 1, 1.5, [(2, 3)]) == 5
    # The deeper entry was replaced in the table: a later answer like it is
    # not the deep one coming back.
    assert stored.note(position, 1, -0.5, [(4, 4)]) is None
    assert stored.note(position, 3, 1.5, [(2, 3)]) is None


# ------------------------------------------------------------- cut short


class Deadline(Exception):
    """Stands for the worker's interruption of a module call."""


def searcher_stopping_at(call: int):
    """The module's search, interrupted at its `call`-th call as a deadline would."""
    from flipcore.engine.search import module_search

    calls = []

    def search(position, depth):
        calls.append(depth)
        if len(calls) == call:
            raise Deadline
        return module_search(position, depth)

    return search


@pytest.mark.parametrize("stop_at", [2, 3, 4, 5])
def test_a_deadline_during_the_verification_keeps_only_verified_ties(tmp_path, stop_at):
    # Call 1 is the root search, calls 2, 3, 4 verify the three later moves and
    # call 5 is the first step of the principal variation.
    ties = OPENING[: stop_at - 1]
    from flipcore.engine.search import Context, answer

    with Engine(tmp_path / "x.bin", autosave=False):  # the process's table, fresh
        step = answer(start_position(), 3, Context(searcher_stopping_at(stop_at), (Deadline,)))
    assert step.cut_short
    result = step.result
    assert (result.moves, result.ties, result.verified) == (OPENING, ties, stop_at == 5)
    assert result.best == (3, 2) and result.pv == [(3, 2)]


def test_a_deadline_in_the_root_search_loses_the_depth(tmp_path):
    from flipcore.engine.search import Context, answer

    with Engine(tmp_path / "x.bin", autosave=False), pytest.raises(Deadline):
        answer(start_position(), 3, Context(searcher_stopping_at(1), (Deadline,)))


def test_a_searched_answer_is_the_value_its_constructor_makes():
    # The engine builds root answers without the dataclass constructor; they
    # must be indistinguishable from constructed ones, and as frozen.
    import dataclasses

    with Engine(None, depth=3, autosave=False) as local:
        result = local.best_moves(replay_record("f5d6c3").position)
    rebuilt = dataclasses.replace(result)
    assert rebuilt == result and repr(rebuilt) == repr(result)
    assert dataclasses.asdict(rebuilt) == dataclasses.asdict(result)
    assert vars(rebuilt).keys() == vars(result).keys()
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.best = None
