"""Values and results in words, one function each, for every front end.

Only an exact value (see `flipcore.game.value_scale`) is said as a result
("X wins by 4"); a heuristic value is always said as a number, including
the module's scores of lines that stop where the side to move has no move.
"""

from __future__ import annotations

from flipcore.game.notation import SIDE_LETTERS
from flipcore.game.result import Result
from flipcore.game.value_scale import Evaluation, carries_terminal_bonus

SIDE_COLOURS = {1: "black", 2: "white"}


def side_name(side: int) -> str:
    """"X (black)" or "O (white)": side 1, X, is black and moves first."""
    return f"{SIDE_LETTERS[side]} ({SIDE_COLOURS[side]})"


def format_value(value: float) -> str:
    """A heuristic value as printed: signed, two decimals ("+3.25")."""
    return f"{value:+.2f}" if value != 0 else "+0.00"


def describe_margin(margin: int) -> str:
    """An exact final margin from X's view: "X wins by 4", "O wins by 6",
    "a draw"."""
    if margin > 0:
        return f"X wins by {margin}"
    if margin < 0:
        return f"O wins by {-margin}"
    return "a draw"


def describe_evaluation(evaluation: Evaluation) -> str:
    """"X wins by 4 (exact)" for a proven value; otherwise the heuristic
    number, with a note when it is the module's score of a line that stopped
    without a move (which the module does not play out, so proves nothing)."""
    if evaluation.exact is not None:
        return f"{describe_margin(evaluation.exact)} (exact)"
    assert evaluation.heuristic is not None
    return describe_heuristic(evaluation.heuristic)


def describe_heuristic(value: float) -> str:
    """A heuristic value: "+3.25", or "+100004.00 (search line end, not a
    proven result)" for the module's score of a line without a move."""
    if carries_terminal_bonus(value):
        return f"{format_value(value)} (search line end, not a proven result)"
    return format_value(value)


def short_evaluation(evaluation: Evaluation, view: int = 1) -> str:
    """Short enough for a square: "X+6", "O+2", "=" (exact); "+3.2",
    "-254" (heuristic, from `view`'s side: 1 for X, 2 for O); "+100k" for a
    heuristic line end."""
    if evaluation.exact is not None:
        margin = evaluation.exact
        return f"X+{margin}" if margin > 0 else f"O+{-margin}" if margin < 0 else "="
    value = evaluation.heuristic
    assert value is not None
    if view == 2:
        value = -value
    if carries_terminal_bonus(value):
        return f"{value / 1000:+.0f}k"
    if abs(value) >= 99.95:
        return f"{value:+.0f}"
    return f"{value:+.1f}"


# How the page words the size of a heuristic value: below each bound, the
# words; above the last, "a large edge". In the engine's units a move that
# gives away a corner costs a few hundred.
ADVANTAGE_WORDS = ((30.0, "about even"), (150.0, "a small edge"), (500.0, "a clear edge"))


def describe_advantage(evaluation: Evaluation, side: int) -> str:
    """A value for a player, from `side`'s view (1 X, 2 O): "O +425: O has a
    clear edge", "X -12: about even"; a proven value as the result it is,
    in the words of every front end ("X wins by 4 (exact)")."""
    if evaluation.exact is not None:
        return describe_evaluation(evaluation)
    assert evaluation.heuristic is not None
    value = evaluation.heuristic if side == 1 else -evaluation.heuristic
    letter = SIDE_LETTERS[side]
    if carries_terminal_bonus(value):
        return f"{letter} {format_value(value)} (search line end, not a proven result)"
    shown = f"{letter} {round(value):+d}"
    size = abs(value)
    if size < ADVANTAGE_WORDS[0][0]:
        return f"{shown}: {ADVANTAGE_WORDS[0][1]}"
    words = next((words for bound, words in ADVANTAGE_WORDS if size < bound), "a large edge")
    leader = letter if value > 0 else SIDE_LETTERS[3 - side]
    return f"{shown}: {leader} has {words}"


def describe_result(result: Result, *, detail: bool = True) -> str:
    """A finished game's result: "X (black) wins 63-1", "a draw 32-32";
    with `detail` and empty squares left, how they were counted: "X (black)
    wins 63-1 (2-1 on the board, 61 empty squares given to the winner)"."""
    winner = result.winner
    x, o = result.score
    score = f"{x}-{o}" if winner != 2 else f"{o}-{x}"
    text = "a draw" if winner == 0 else f"{side_name(winner)} wins"
    text += f" {score}"
    if detail and result.empties:
        board = f"{result.x_discs}-{result.o_discs}" if winner != 2 else f"{result.o_discs}-{result.x_discs}"
        rule = "shared" if winner == 0 else "given to the winner"
        squares = "square" if result.empties == 1 else "squares"
        text += f" ({board} on the board, {result.empties} empty {squares} {rule})"
    return text
