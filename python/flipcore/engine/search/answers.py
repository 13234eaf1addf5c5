"""What a search answers: `SearchResult`, `MoveValue` and `Progress`.

Values are seen from side 1 (positive favours X). `value` is the engine's
heuristic value and `exact`, where known, the proven final margin in discs;
`flipcore.game.value_scale` defines both and `flipcore.draw.words` words them.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from flipcore.game.notation import square_name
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
        # A proven value needs no heuristic one beside it (and `value` then
        # holds the margin, or the module's score of the finished game).
        return Evaluation(None if self.exact is not None else self.value, self.exact)

    def __str__(self) -> str:
        """"d3 c4 (equal best), value +8.16, depth 6", or what the side to
        move must do instead: pass, or nothing in a finished game."""
        if self.game_over:
            return f"game over, {self.evaluation}"
        moves = "pass" if self.passes else " ".join(square_name(m) for m in self.ties)
        equal = " (equal best)" if len(self.ties) > 1 else ""
        return f"{moves}{equal}, value {self.evaluation}, depth {self.depth}"

    @classmethod
    def _searched(
        cls,
        moves: list[Move],
        value: float,
        depth: int,
        seconds: float,
        best: Move,
        ties: list[Move],
        pv: list[Move | None],
        stored_depth: int | None,
        verified: bool,
    ) -> SearchResult:
        """The answer of a root search, the same value the constructor makes,
        made without the frozen class's field-by-field setattr: a third of
        the cost, which shows beside a depth-1 module call."""
        result = object.__new__(cls)
        fields = result.__dict__  # one store per field: the cheapest way in
        fields["moves"] = moves
        fields["value"] = value
        fields["depth"] = depth
        fields["seconds"] = seconds
        fields["best"] = best
        fields["ties"] = ties
        fields["pv"] = pv
        fields["passes"] = False
        fields["game_over"] = False
        fields["stored_depth"] = stored_depth
        fields["verified"] = verified
        fields["exact"] = None
        return result


@dataclass(frozen=True)
class MoveValue:
    """One legal move with the value of the position it leads to (side 1's view)."""

    move: Move
    value: float
    exact: int | None = None

    @property
    def evaluation(self) -> Evaluation:
        # A proven value needs no heuristic one beside it (and `value` then
        # holds the margin, or the module's score of the finished game).
        return Evaluation(None if self.exact is not None else self.value, self.exact)

    def __str__(self) -> str:
        """"f5 +8.29" or "f5 X wins by 4 (exact)"."""
        return f"{square_name(self.move)} {self.evaluation}"


@dataclass(frozen=True)
class Progress:
    """One completed depth of a running search: the value (side 1's view),
    the best move at that depth (None for a pass or a finished game), the
    principal variation (None = a pass) and the seconds since the start;
    `exact` and `stored_depth` as in SearchResult (the depth the value really comes from,
    when the table answered with a deeper stored result)."""

    depth: int
    value: float
    best: Move | None
    pv: tuple[Move | None, ...]
    seconds: float
    stored_depth: int | None = None
    exact: int | None = None

    @property
    def evaluation(self) -> Evaluation:
        return Evaluation(None if self.exact is not None else self.value, self.exact)

    @classmethod
    def of(cls, result: SearchResult, seconds: float) -> Progress:
        return cls(
            result.depth, result.value, result.best, tuple(result.pv), seconds, result.stored_depth, result.exact
        )
