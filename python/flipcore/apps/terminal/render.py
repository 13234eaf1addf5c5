"""The texts of the terminal game, kept apart from the input and the engine:
each function turns state or an answer into lines to print."""

from __future__ import annotations

from collections.abc import Sequence

from flipcore.draw.text import draw_board, format_moves
from flipcore.draw.words import describe_evaluation, describe_result
from flipcore.game.notation import SIDE_LETTERS, board_string, square_name
from flipcore.game.position import Position, start_position
from flipcore.game.result import result_of
from flipcore.game.rules import is_game_over, legal_moves
from flipcore.engine.search import MoveValue, Progress, SearchResult
from flipcore.apps.answer_text import bounded_only, format_depth, format_line
from flipcore.apps.terminal.game_state import GameSession, LastMove


def board_view(session: GameSession) -> str:
    """The board with the last move in brackets and the discs it turned in
    lower case, the human's legal moves as `*`, and a line saying what the
    last move was."""
    position = session.position
    last = session.last_move()
    human_to_move = position.to_move == session.human_side and not is_game_over(position)
    drawing = draw_board(
        position,
        legal_moves(position) if human_to_move else (),
        last=None if last is None else last.move,
        flipped=() if last is None else last.flipped,
    )
    return drawing if last is None else f"{drawing}\n{describe_last_move(last)}"


def describe_last_move(last: LastMove) -> str:
    """"Last move: e6 by O (the engine), in brackets; it turned e5 (lower case)."."""
    who = SIDE_LETTERS[last.side] + (" (the engine)" if last.by_engine else "")
    return (
        f"Last move: {square_name(last.move)} by {who}, in brackets; "
        f"it turned {format_moves(last.flipped)} (lower case)."
    )


def engine_move(side: int, result: SearchResult, earlier: Sequence[Progress] = ()) -> list[str]:
    """The engine's move, its value and depth, and the line it expects.

    A deadline can cut the last depth's line short; the line of an earlier
    depth that chose the same move is then shown too, saying its depth."""
    assert result.best is not None
    played = f"Engine ({SIDE_LETTERS[side]}) plays {square_name(result.best)}"
    lines = [f"{played}, value {describe_evaluation(result.evaluation)}, {format_depth(result)}, {result.seconds:.3f} s"]
    if result.pv:
        lines.append(f"  line: {format_line(result.pv)}")
    longer = [p for p in earlier if p.depth < result.depth and p.best == result.best and len(p.pv) > len(result.pv)]
    if len(result.pv) < result.depth and longer:
        lines.append(f"  line at depth {longer[-1].depth}: {format_line(list(longer[-1].pv))}")
    return lines


def hint(result: SearchResult, values: Sequence[MoveValue] = ()) -> list[str]:
    """The best moves: only those verified to share the best value. With the
    moves' own values, best first (`hint N`), the headline is theirs, so that it agrees with
    the list under it even where the table answered the search from a deeper
    entry than the moves' searches reach."""
    assert result.ties
    if values:
        # `values` come best first: the ties are the moves the list marks "=".
        evaluation = values[0].evaluation
        ties = [entry.move for entry in values if entry.evaluation == evaluation]
    else:
        ties, evaluation = result.ties, result.evaluation
    equal = " (equal best)" if len(ties) > 1 else ""
    lines = [f"Hint: {format_moves(ties)}{equal}, value {describe_evaluation(evaluation)}, {format_depth(result)}"]
    bounded = [m for m in bounded_only(result) if m not in ties]
    if bounded:
        lines.append(f"  also listed by the search, only bounded at that value: {format_moves(bounded)}")
    elif not values and not result.verified:
        lines.append("  (time ran out before every move the search listed was checked for a tie)")
    if result.pv and result.best in ties:
        lines.append(f"  line: {format_line(result.pv)}")
    return lines


def ranked_moves(values: list[MoveValue], count: int, depth: int) -> list[str]:
    """The `count` best moves by their exact values, best first; `=` marks
    the moves whose value equals the best, which are true ties."""
    if not values:
        return []
    best = values[0].evaluation
    lines = [f"The {min(count, len(values))} best of {len(values)} moves at depth {depth} (= equal best):"]
    for rank, entry in enumerate(values[:count], start=1):
        tie = " =" if entry.evaluation == best else ""
        lines.append(f"  {rank}. {square_name(entry.move)}  {describe_evaluation(entry.evaluation)}{tie}")
    return lines


def game_over(position: Position, human_side: int) -> str:
    """"Game over: X (black) wins 40-24 (38-24 on the board, 2 empty squares
    given to the winner). You win." and the like: the winner's count first,
    and the empty squares counted for the winner (shared in a draw)."""
    result = result_of(position)
    side = result.winner
    verdict = "A draw." if side == 0 else "You win." if side == human_side else "The engine wins."
    return f"Game over: {describe_result(result)}. {verdict}"


def count_moves(session: GameSession) -> str:
    """"1 move", "12 moves": the moves played, passes not counted."""
    played = sum(1 for m in session.board.move_stack if m is not None)
    return "1 move" if played == 1 else f"{played} moves"


def record(session: GameSession) -> str:
    """The record of the game, and the board it started from when that is
    not the usual start."""
    text = f"Record: {session.board.record() or '(none)'} ({count_moves(session)})"
    start = session.board.start
    if start != start_position():
        text += f" from the board {board_string(start, with_side=True)}"
    return text
