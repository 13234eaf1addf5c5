"""Judging a game's moves at a fixed depth with few searches gives what
searching every legal move gives: the same best moves, best value and played
value, heuristic or exact, through ties, passes and the solver's reach, and
when openings judged in earlier games are taken from those."""

from __future__ import annotations

import random

import pytest

from batchgames import game_with_pass, random_game
from flipcore import legal_moves, native, play, replay, settle
from flipcore.engine.search import each_move_value, module_search
from flipcore.engine.search.judgement import OPENING_EMPTIES, OpeningJudgements, judge_game, judgement_of_values
from flipcore.game.rules import is_game_over


def every_move_judged(game, depth, exact_empties, solve_seconds=None):
    """Each move judged from every legal move's own value, the table emptied first."""
    native.empty_table()
    return [
        judgement_of_values(
            list(each_move_value(position, depth, module_search, exact_empties, solve_seconds)), move, position.to_move
        )
        for position, move in zip(game.positions, game.moves)
    ]


def judged(game, depth, exact_empties, solve_seconds=None, openings=None, empty_table=None):
    native.empty_table()
    return list(judge_game(game, depth, exact_empties, solve_seconds, openings, empty_table))


def emptying_into(calls):
    """Empties the table, noting each call in `calls`."""

    def empty_table():
        calls.append(native.empty_table())

    return empty_table


# A complete game with a pass and complete random games: the start's four tied
# moves, passes in the searched lines and at the end, played moves that are best,
# listed by the root search beside the best or neither.
GAMES = [game_with_pass(), random_game(11), random_game(12)]


@pytest.mark.parametrize("depth, exact_empties", [(1, 0), (2, 12), (3, 0), (4, 10)])
def test_judging_equals_searching_every_move(depth, exact_empties):
    for moves in GAMES:
        game = replay(moves)
        got = judged(game, depth, exact_empties)
        assert got == every_move_judged(game, depth, exact_empties)
        assert any(len(j.best) > 1 for j in got)
        assert any(j.played != j.value for j in got) and any(j.played == j.value for j in got)
        solved = [j.value.exact is not None for j in got]
        assert solved == [exact_empties > 0 and p.cells.count(0) <= exact_empties for p in game.positions[:-1]]
        # The table emptied before each searched position: the same judgements.
        emptied: list[None] = []
        assert judged(game, depth, exact_empties, empty_table=emptying_into(emptied)) == got
        assert len(emptied) == solved.count(False)


def test_a_solve_out_of_time_gives_way_to_the_search():
    # Every position has 30 or more empty squares: no solve ends within a microsecond.
    game = replay(random_game(13, max_moves=30))
    got = judged(game, 3, 64, solve_seconds=1e-6)
    assert got == every_move_judged(game, 3, 0)
    assert all(j.value.exact is None and j.value.heuristic is not None for j in got)


def test_a_depth_below_one_is_refused():
    with pytest.raises(ValueError, match="depth of at least 1"):
        next(judge_game(replay(random_game(1, max_moves=2)), 0, 0))


def test_openings_judged_once_serve_the_games_that_share_them():
    # Two games with the same first eight moves, then another ninth move.
    first = replay(random_game(21))
    rng = random.Random(5)
    position, moves = first.positions[8], list(first.moves[:8])
    while not is_game_over(position):
        choices = [m for m in legal_moves(position) if len(moves) > 8 or m != first.moves[8]]
        moves.append(rng.choice(choices))
        position = settle(play(position, moves[-1]))
    second = replay(moves)
    openings = OpeningJudgements(3, 12)
    for game in (first, second, first):
        assert judged(game, 3, 12, openings=openings) == every_move_judged(game, 3, 12)
    kept = {
        (p._side1, p._side2, p.to_move, m)
        for game in (first, second)
        for p, m in zip(game.positions, game.moves)
        if p.cells.count(0) >= OPENING_EMPTIES
    }
    assert len(openings) == len(kept) == 2 * (64 - 4 - OPENING_EMPTIES + 1) - 8
    with pytest.raises(ValueError, match="another depth"):
        next(judge_game(first, 4, 12, openings=openings))
