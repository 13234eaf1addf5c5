"""Balanced openings: the shipped set, reading the file, generating, and
self-play that starts from them with both colours."""

import re
import subprocess
import sys

import pytest
from flipcore import legal_moves, replay_record
from flipcore.game.openings import (
    Opening,
    balanced,
    canonical,
    format_openings,
    generate,
    parse_openings,
    sequences,
)
from flipcore.game.position import Position


def mirrored(position: Position) -> Position:
    """The position reflected left to right."""
    cells = [position.cells[row * 8 + (7 - col)] for row in range(8) for col in range(8)]
    return Position(tuple(cells), position.to_move)


def test_the_shipped_openings_are_distinct_playable_and_balanced():
    openings = balanced()
    assert len(openings) >= 20
    plies = {len(o.moves) for o in openings}
    assert len(plies) == 1
    keys = {canonical(o.position) for o in openings}
    assert len(keys) == len(openings), "no opening is another one mirrored or turned"
    assert all(legal_moves(o.position) for o in openings)
    sizes = [abs(o.value) for o in openings]
    assert sizes == sorted(sizes)
    assert max(sizes) < 10  # heuristic units: a small edge at most


@pytest.mark.parametrize("plies, count", [(0, 1), (1, 1), (2, 3)])
def test_sequences_give_one_line_per_position_up_to_symmetry(plies, count):
    # All four first moves are one position turned; the three replies to it
    # (perpendicular, diagonal, parallel) are not.
    assert len(list(sequences(plies))) == count


def test_symmetric_positions_share_a_canonical_form():
    position = replay_record("f5d6c3").position
    assert canonical(mirrored(position)) == canonical(position)
    assert canonical(replay_record("f5d6c4").position) != canonical(position)


def test_generate_keeps_the_values_nearest_zero():
    # The disc difference as a stand-in value: after 3 plies it is never 0.
    def discs(position):
        return position.cells.count(1) - position.cells.count(2)

    openings = generate(discs, 3, 4)
    assert len(openings) == 4
    everything = sorted(abs(discs(replay_record("".join(f"{'abcdefgh'[c]}{r + 1}" for c, r in s)).position))
                        for s in sequences(3))
    assert [abs(o.value) for o in openings] == everything[:4]


def test_openings_files_round_trip_and_bad_lines_are_named():
    openings = [Opening(tuple(replay_record("f5d6").moves), -1.5), Opening(tuple(replay_record("f5f6").moves), 2.25)]
    text = format_openings(openings, 2, 6)
    assert text.startswith("# ") and parse_openings(text) == openings
    with pytest.raises(ValueError, match="line 2"):
        parse_openings("f5d6 0.5\nf5 d6 0.5\n")
    with pytest.raises(ValueError, match="not legal"):
        parse_openings("f5f5 0.0\n")


def test_selfplay_plays_each_opening_with_both_colours(tmp_path):
    run = subprocess.run(
        [sys.executable, "-m", "flipcore", "selfplay", "--openings", "balanced", "--games", "4", "--opponent", "greedy", "--depth", "1",
         "--seed", "3", "--ai-data", str(tmp_path / "ai-data.bin")],
        capture_output=True, text=True, timeout=120, check=False,
    )
    assert run.returncode == 0, run.stderr
    games = re.findall(r"^game (\d): engine (X|O) \S+: (\S+) ", run.stdout, re.MULTILINE)
    first_two = balanced()[:2]
    assert [side for _, side, _ in games] == ["X", "O", "X", "O"]
    for (_, _, record), opening in zip(games, [o for o in first_two for _ in (1, 2)], strict=True):
        assert record.startswith(opening.record)
        replay_record(record)
