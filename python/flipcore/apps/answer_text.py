"""Answers in words, as the terminal tools print them: verified ties only,
the principal variation with its passes, proven values as results, and a
note when the table answered from a deeper search."""

from __future__ import annotations

from flipcore.game.notation import square_name
from flipcore.game.position import Move
from flipcore.engine.search.answers import SearchResult


def format_line(line: list[Move | None]) -> str:
    """A principal variation: "f6 e6 pass d3" (None is a pass)."""
    return " ".join("pass" if move is None else square_name(move) for move in line)


def format_depth(result: SearchResult) -> str:
    """"depth 4", "depth 4 (stored result of a depth-16 search)", or for an
    answer the endgame solver proved "solved to the end (12 empties)"."""
    if result.exact is not None and not result.game_over:
        return f"solved to the end ({result.depth} empties)"
    if result.stored_depth is None:
        return f"depth {result.depth}"
    return f"depth {result.depth} (stored result of a depth-{result.stored_depth} search)"


def bounded_only(result: SearchResult) -> list[Move]:
    """The listed moves that the verification found worse than the best: the
    search listed them only because a cut-off bounded them at its value
    (none when the verification was cut short)."""
    if not result.verified:
        return []
    return [m for m in result.moves if m not in result.ties]
