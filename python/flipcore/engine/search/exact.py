"""Exact answers near the end of the game, from the endgame solver.

The module scores a side without a move as a finished game and never passes,
so near the end its values are often not the game's. At or below
`Context.exact_empties` empty squares the answer layer asks the solver
instead: the result under perfect play with passes, every best move, a line
to the end and, for `move_values`, every move's own result. The answer is
then `exact` (the final margin, X's view) and its value is that margin in
discs; it does not depend on the depth asked for.

A solve that does not finish within its time (`Context.solve_seconds`)
gives way to the engine's search, whose answer stays a heuristic one.
"""

from __future__ import annotations

import time
from collections.abc import Callable

from flipcore.engine.endgame import SolveTimeout, solve
from flipcore.engine.search.answers import MoveValue, SearchResult
from flipcore.game.position import Move, Position, empties
from flipcore.game.rules import legal_moves


def solvable(position: Position, exact_empties: int) -> bool:
    """Whether the answer layer solves `position` rather than search it.
    (Asked of every answer: `empties`, inline, spares a call.)"""
    return exact_empties > 0 and 64 - (position._side1 | position._side2).bit_count() <= exact_empties


def solved_answer(
    position: Position, seconds: float | None, choose: Callable[[list[Move]], Move]
) -> SearchResult | None:
    """The exact answer for `position`, or None when the solve ran out of
    `seconds`; `choose` picks the move to play among the best ones."""
    began = time.perf_counter()
    try:
        solution = solve(position, seconds=seconds)
    except SolveTimeout:
        return None
    margin = solution.margin
    passes = not solution.best
    best = choose(solution.best) if solution.best else None
    line: list[Move | None] = solution.pv
    if best is not None and line and line[0] != best:
        # The solver's line follows its first best move; the chosen tie
        # starts a line of its own, shown as far as the choice is known.
        line = [best]
    return SearchResult(
        list(solution.best),
        float(margin),
        empties(position),
        time.perf_counter() - began,
        best=best,
        ties=list(solution.best),
        pv=line,
        passes=passes,
        exact=margin,
    )


def solved_move_values(position: Position, seconds: float | None) -> list[MoveValue] | None:
    """Every legal move's exact result, in the rules' order (row by row), or
    None when the solve ran out of `seconds`."""
    try:
        solution = solve(position, seconds=seconds, all_moves=True)
    except SolveTimeout:
        return None
    assert solution.moves is not None
    return [MoveValue(move, float(solution.moves[move]), solution.moves[move]) for move in legal_moves(position)]
