"""What a search answers: `SearchResult`, `MoveValue` and `Progress`.

Values are seen from side 1 (positive favours X). `value` is the engine's
heuristic value and `exact`, where known, the proven final margin in discs;
`flipcore.game.value_scale` defines both and `flipcore.draw.words` words them.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from flipcore.game.position import Move
from flipcore.game.value_scale import Evaluation


@dataclass(frozen=True)
class SearchResult:
    """The engine's answer for one position.

    - `moves`: the module's list as it is: the first move's value is proven,
      a later one may be listed only because a cut-off bounded it at that
      same value (it is then at most as good). Empty when the side to move
      has no legal move (or at depth 0).
    - `value`: the heuristic value, side 1's view. When the side to move must
      pass, the value of the position after the pass; when the game is over,
      the module's score of the finished game.
    - `exact`: the proven final margin (X's discs minus O's, empty squares to
      the winner) when the game is over, else None.
    - `depth`: the depth searched (for a time budget, the deepest completed);
      `seconds`: the wall time of the whole answer.
    - `best`: the move to play, proven to have `value`: `moves[0]`, or, when
      the engine was given an `rng`, a random pick among `ties`. None when the
      side to move must pass, the game is over, or at depth 0.
    - `ties`: the moves verified to have exactly `value` (each tied child
      re-searched with a full window one ply shallower), in the module's
      order; `best` is among them. A search cut short by its deadline may
      list fewer, never a wrong one: `verified` tells whether every listed
      move was checked.
    - `pv`: the principal variation from this position, `best` first; None
      stands for a pass.
    - `passes`: the side to move has no legal move but the other side has.
    - `game_over`: neither side can move.
    - `stored_depth`: the table answered from an entry of this greater depth
      made earlier by the same engine (the table answers a shallower question
      with a deeper stored result). Entries loaded from the AI data file can
      do so too without being reported: None means "not known to be deeper".
    """

    moves: list[Move]
    value: float
    depth: int
    seconds: float
    best: Move | None = None
    ties: list[Move] = field(default_factory=list)
    pv: list[Move | None] = field(default_factory=list)
    passes: bool = False
    game_over: bool = False
    stored_depth: int | None = None
    verified: bool = True
    exact: int | None = None

    @property
    def evaluation(self) -> Evaluation:
        return Evaluation(self.value, self.exact)


@dataclass(frozen=True)
class MoveValue:
    """One legal move with the value of the position it leads to (side 1's view)."""

    move: Move
    value: float
    exact: int | None = None

    @property
    def evaluation(self) -> Evaluation:
        return Evaluation(self.value, self.exact)


@dataclass(frozen=True)
class Progress:
    """One completed depth of a running search: the value (side 1's view),
    the best move at that depth (None for a pass or a finished game), the
    principal variation (None = a pass) and the seconds since the start;
    `stored_depth` as in SearchResult (the depth the value really comes from,
    when the table answered with a deeper stored result)."""

    depth: int
    value: float
    best: Move | None
    pv: tuple[Move | None, ...]
    seconds: float
    stored_depth: int | None = None

    @classmethod
    def of(cls, result: SearchResult, seconds: float) -> Progress:
        return cls(result.depth, result.value, result.best, tuple(result.pv), seconds, result.stored_depth)
