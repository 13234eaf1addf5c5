"""The package's rules (native, on bitboards) against the square-by-square
reference, on positions of random games (passes and finished games among
them) and on arbitrary boards, and the bitboards a Position keeps."""

from __future__ import annotations

import pickle
import random

import _flipcore_rules
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference_rules as ref
from flipcore.game import rules
from flipcore.game.result import final_score
from flipcore.game.position import Position, disc_counts, position_of_discs, start_position

SQUARES = [(c, r) for r in range(8) for c in range(8)]


def game_positions(seed: int) -> list[Position]:
    """Every position of a random game played to its end, passes included."""
    rng = random.Random(seed)
    position, seen = start_position(), []
    while True:
        seen.append(position)
        moves = ref.legal_moves(position)
        if moves:
            position = ref.play(position, rng.choice(moves))
        elif ref.is_game_over(position):
            return seen
        else:
            position = ref.pass_turn(position)


def outcome(call, *args):
    """A call's result, or its exception's type and message."""
    try:
        return call(*args)
    except (ValueError, TypeError) as e:
        return type(e), str(e)


def assert_rules_agree(position: Position) -> None:
    for side in (None, 1, 2):
        assert rules.legal_moves(position, side) == ref.legal_moves(position, side)
        for square in SQUARES:
            assert rules.flips(position, square, side) == ref.flips(position, square, side)
    for square in SQUARES:
        assert rules.is_legal(position, square) == ref.is_legal(position, square)
        mine, theirs = outcome(rules.play, position, square), outcome(ref.play, position, square)
        assert mine == theirs
        if isinstance(mine, Position):
            assert (mine.cells, mine.to_move, hash(mine)) == (theirs.cells, theirs.to_move, hash(theirs))
    for name in ("must_pass", "is_game_over", "settle", "pass_turn", "winner"):
        assert outcome(getattr(rules, name), position) == outcome(getattr(ref, name), position), name
    assert outcome(final_score, position) == outcome(ref.final_score, position)
    assert disc_counts(position) == ref.disc_counts(position)


@settings(max_examples=60, deadline=None)
@given(st.integers(0, 2**32))
def test_rules_agree_through_random_games(seed: int) -> None:
    positions = game_positions(seed)
    assert ref.is_game_over(positions[-1])
    passing = [p for p in positions if ref.must_pass(p)]
    for position in positions[:: max(1, len(positions) // 12)] + passing + positions[-3:]:
        assert_rules_agree(position)


@settings(max_examples=150, deadline=None)
@given(st.lists(st.sampled_from((0, 0, 1, 2)), min_size=64, max_size=64), st.sampled_from((1, 2)))
def test_rules_agree_on_arbitrary_boards(cells: list[int], to_move: int) -> None:
    assert_rules_agree(Position(tuple(cells), to_move))


@pytest.mark.parametrize(
    "cells",
    [
        (0,) * 64,  # nobody has a disc: over at once
        (1,) * 64,  # a full board
        (2,) * 63 + (0,),  # one empty square, bracketed by nobody
        (1,) + (2,) * 62 + (0,),  # the last square brackets the long diagonal
    ],
    ids=["empty", "full", "one-empty-dead", "one-empty-live"],
)
def test_rules_agree_at_the_edges(cells: tuple[int, ...]) -> None:
    for to_move in (1, 2):
        assert_rules_agree(Position(cells, to_move))


@pytest.mark.parametrize(
    "bad, message",
    [
        (3, "cell value 3 is not 0, 1 or 2"),
        (-1, "cell value -1 is not 0, 1 or 2"),
        (True, "cell value True is not 0, 1 or 2"),
        (1.0, "cell value 1.0 is not 0, 1 or 2"),
        (2**70, f"cell value {2**70} is not 0, 1 or 2"),
        ("1", "cell value '1' is not 0, 1 or 2"),
    ],
)
def test_bad_cells_are_refused_by_name(bad: object, message: str) -> None:
    cells = list(start_position().cells)
    cells[40] = bad
    with pytest.raises(ValueError) as caught:
        Position(tuple(cells), 1)  # type: ignore[arg-type]
    assert str(caught.value) == message


def test_positions_made_from_bitboards_are_the_same_values() -> None:
    played = [p for seed in range(3) for p in game_positions(seed)]
    for position in played:
        rebuilt = Position(tuple(position.cells), position.to_move)
        assert rebuilt == position and hash(rebuilt) == hash(position)
        assert pickle.loads(pickle.dumps(position)) == position
        other_side = Position(position.cells, 3 - position.to_move)
        assert other_side != position
    assert len(set(played)) == len({(p.cells, p.to_move) for p in played})
    side1, side2 = _flipcore_rules.discs_of(start_position().cells)
    assert position_of_discs(side1, side2, 1) == start_position()
    assert repr(position_of_discs(side1, side2, 1)) == repr(start_position())


@pytest.mark.parametrize(
    "moves, depth, value, fits",
    [
        ([(3, 2), (2, 3), (5, 4), (4, 5)], 3, 1.5, True),
        ([], 0, 1.5, True),  # depth 0 lists nothing
        ([], 1, 1.5, False),  # a move exists but none is listed
        ([(3, 2), (3, 3)], 1, 1.5, False),  # taken
        ([(0, 0)], 1, 1.5, False),  # empty but not legal
        ([(3, 2), [2, 3]], 1, 1.5, False),  # a list, not a tuple
        ([(3, 2, 0)], 1, 1.5, False),
        ([(True, 2)], 1, 1.5, False),
        ([(8, 0)], 1, 1.5, False),
        ([(-1, 0)], 1, 1.5, False),
        ([(2**70, 0)], 1, 1.5, False),
        ([(3.0, 2)], 1, 1.5, False),
        ([(3, 2)], 1, float("nan"), False),
        ([(3, 2)], 1, float("-inf"), False),
    ],
)
def test_answer_fits_the_rules(moves: list[object], depth: int, value: float, fits: bool) -> None:
    side1, side2 = _flipcore_rules.discs_of(start_position().cells)
    assert _flipcore_rules.answer_fits(side1, side2, 1, moves, depth, value) is fits


@pytest.mark.parametrize("moves, fits", [([], True), ([(0, 0)], False)])
def test_answer_fits_a_side_without_moves(moves: list[object], fits: bool) -> None:
    side1, side2 = _flipcore_rules.discs_of((1,) + (0,) * 63)  # nothing to bracket
    assert _flipcore_rules.answer_fits(side1, side2, 2, moves, 4, 0.0) is fits


@pytest.mark.parametrize(
    "call",
    [
        lambda: _flipcore_rules.legal_moves(1, 1, 1),  # a square held twice
        lambda: _flipcore_rules.legal_moves(0, 0, 3),
        lambda: _flipcore_rules.flips(0, 0, 1, 64),
        lambda: _flipcore_rules.play(1, 1, 1, 0, 0),
        lambda: _flipcore_rules.cells_of(2, 2),
    ],
)
def test_native_calls_refuse_impossible_arguments(call) -> None:
    with pytest.raises(ValueError):
        call()


@pytest.mark.parametrize("move", [(9, 0), (-1, 2), (3, 8), (3, 3), (0, 0)])
def test_play_checked_still_refuses_what_is_not_legal(move) -> None:
    # off the board (which must not wrap onto another square), taken, empty but bracketing nothing
    with pytest.raises(ValueError):
        rules.play_checked(start_position(), move)
