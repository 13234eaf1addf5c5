"""Helpers of the batch tests: seeded random legal games, and references
computed the plain way (one process, the module called directly; the merge
rule applied entry by entry)."""

from __future__ import annotations

import math
import os
import random
from dataclasses import dataclass
from pathlib import Path

import _flipcore
from flipcore.apps.commands.batch import ANALYSE_EXACT_EMPTIES
from flipcore.engine.endgame import EXACT_EMPTIES
from flipcore import (
    Move,
    legal_moves,
    play,
    replay,
    settle,
    square_name,
    start_position,
)
from flipcore.formats.collection import GameRecord
from flipcore.game.record import Game
from flipcore.game.rules import is_game_over

import aidata
from flipcore.aidata.layout import COUNT_OFFSET


def random_game(seed: int, max_moves: int = 60) -> tuple[Move, ...]:
    """A game of random legal moves from the start, passes implicit,
    stopped after `max_moves` moves or at the end."""
    rng = random.Random(seed)
    position = settle(start_position())
    moves: list[Move] = []
    while len(moves) < max_moves and not is_game_over(position):
        move = rng.choice(legal_moves(position))
        moves.append(move)
        position = settle(play(position, move))
    return tuple(moves)


def game_with_pass() -> tuple[Move, ...]:
    """A random complete game in which some side has to pass."""
    for seed in range(10_000):
        moves = random_game(seed)
        position = settle(start_position())
        for move in moves:
            after = play(position, move)
            if settle(after).to_move == position.to_move and not is_game_over(after):
                return moves
            position = settle(after)
    raise AssertionError("no game with a pass among the seeds")


# ---------------------------------------------------------------- references


def fresh_ai_data(path: Path) -> None:
    """An AI data file with fresh keys and no entries (empties this process's table)."""
    _flipcore.init(os.fsencode(path.parent / "surely-missing.bin"))
    _flipcore.save(os.fsencode(path))


def reference_analysis(games, depth: int, ai_data: Path):
    """(game, ply, played, best, value, played value) of every move, by one
    process calling the module directly: each game from an empty table under
    the file's keys, positions in order; at each position the root search,
    then every legal move's child one ply shallower in the rules' order, the
    best moves being those of the best child value."""
    keys = ai_data.with_name(ai_data.name + ".keys-only")
    keys.write_bytes(ai_data.read_bytes()[:COUNT_OFFSET] + bytes(4))
    out = []
    for number, moves in enumerate(games, start=1):
        _flipcore.init(os.fsencode(keys.parent / "surely-missing.bin"))
        _flipcore.init(os.fsencode(keys))
        game = replay(moves)
        for ply, (position, move) in enumerate(zip(game.positions, game.moves), start=1):
            _flipcore.minimax_moves(position.board(), position.to_move, depth, -math.inf, math.inf)
            values = {}
            for m in legal_moves(position):
                child = play(position, m)
                values[m] = _flipcore.minimax_moves(child.board(), child.to_move, depth - 1, -math.inf, math.inf)["val"]
            top = (max if position.to_move == 1 else min)(values.values())
            best = [square_name(m) for m, v in values.items() if v == top]
            out.append((number, ply, square_name(move), best, top, values[move]))
    return out


def projected(rows):
    return [(r["game"], r["ply"], r["played"], r["best"], r["value"], r["played_value"]) for r in rows]


def assert_losses_agree_with_best(rows):
    """A move is listed as best exactly when it loses nothing; no loss is
    negative; every loss is the mover's difference of the two values."""
    for row in rows:
        sign = 1 if row["mover"] == "X" else -1
        assert row["loss"] == sign * (row["value"] - row["played_value"]) >= 0, row
        assert (row["played"] in row["best"]) == (row["loss"] == 0), row
        # Near the end the values are the solver's margins, elsewhere heuristic:
        # within batch analysis's reach always, beyond the package's never.
        assert row["best"], row
        assert (not row["exact"] or row["empties"] <= EXACT_EMPTIES) and (row["exact"] or row["empties"] > ANALYSE_EXACT_EMPTIES), row
        assert row["line_end"] == (abs(row["value"]) > 50_000 or abs(row["played_value"]) > 50_000), row


def merge_rule(paths) -> dict:
    """The table the merge rule gives: per key the deeper entry; at equal depth
    an exact one over a bound; otherwise the later file's."""
    table: dict = {}
    for path in paths:
        for key, entry in aidata.read(path).table().items():
            old = table.get(key)
            if old is not None:
                _, flag, depth, _ = entry
                _, old_flag, old_depth, _ = old
                if depth < old_depth or (depth == old_depth and old_flag == ord("E") and flag != ord("E")):
                    continue
            table[key] = entry
    return table


@dataclass(frozen=True)
class DyingGame(GameRecord):
    """A game whose replay ends the process it runs in (a worker), every
    time, or only while `marker` does not exist yet (creating it)."""

    marker: str = ""

    def replay(self) -> Game:
        if not self.marker or not os.path.exists(self.marker):
            if self.marker:
                Path(self.marker).touch()
            os._exit(3)
        return super().replay()


def data_dir() -> Path | None:
    """The shared test data (WTHOR files, FFO positions): $FLIPCORE_TEST_DATA,
    else ../shared/data beside the repository; None
    when none of them is there."""
    repo = Path(__file__).resolve().parents[2]
    candidates = [os.environ.get("FLIPCORE_TEST_DATA"), repo.parent / "shared" / "data"]
    for candidate in candidates:
        if candidate and (Path(candidate) / "wthor").is_dir():
            return Path(candidate)
    return None
