"""The GTP client and matches against a real engine from Debian: gtp-rhino.

Short on purpose: a few games at rhino's weakest level and a small depth."""

import math
import os
import sys

import pytest

import othello_games
from flipcore import disc_counts, legal_moves, play, replay_record, start_position
from flipcore.apps.protocol import GtpClient, make_player, parse_player, run_match

RHINO = "/usr/games/gtp-rhino"
RHINO_FAST = f"{RHINO} -l 1 -r 0 -b 0"

pytestmark = [
    pytest.mark.peer,
    pytest.mark.skipif(not os.access(RHINO, os.X_OK), reason="gtp-rhino is not installed"),
]


def finished_fairly(result):
    for game in result.games:
        assert game.forfeit is None, game.forfeit
        black, white = disc_counts(replay_record(game.record()).position)
        assert game.margin == black - white


def test_the_client_talks_to_rhino_and_checks_its_moves():
    client = GtpClient(RHINO_FAST)
    try:
        assert client.protocol_version == "2"
        assert client.engine_name == "GTP GRhino"
        move = client.genmove()
        assert move in legal_moves(start_position())
        assert client.position == play(start_position(), move)
    finally:
        client.close()
    assert not client.process.alive()


def test_rhino_takes_our_passes():
    moves = othello_games.game_with_pass()
    at = moves.index(None)
    client = GtpClient(RHINO_FAST)
    try:
        client.new_game(moves[: at + 1])  # ends with the pass
        after_pass = client.position
        move = client.genmove()
        assert move in legal_moves(after_pass)
    finally:
        client.close()


def test_a_short_match_against_rhino():
    a = make_player(parse_player("flipcore:depth=2"), depth=2, seconds=None)
    b = make_player(parse_player(f"gtp:{RHINO_FAST}"), depth=2, seconds=None)
    try:
        result = run_match(a, b, 2, [()])
        score = b.client.final_score()
    finally:
        a.close()
        b.close()
    finished_fairly(result)
    last = result.games[-1]
    margin = last.margin
    expected = "0" if margin == 0 else (f"B+{margin}" if margin > 0 else f"W+{-margin}")
    assert score.split()[0] == expected


def test_our_gtp_server_against_rhino(tmp_path):
    ours = f"gtp:{sys.executable} -m flipcore gtp --depth 2 --no-save --ai-data {tmp_path / 'x.bin'}"
    a = make_player(parse_player(ours), depth=2, seconds=None)
    b = make_player(parse_player(f"gtp:{RHINO_FAST}"), depth=2, seconds=None)
    try:
        result = run_match(a, b, 2, [()])
    finally:
        a.close()
        b.close()
    finished_fairly(result)


@pytest.mark.parametrize("seconds", [0.5, 1.0, 2.5])
def test_rhino_takes_the_clock_of_a_match_with_fractions_of_seconds(seconds):
    # GTP's times are integers: rhino refuses `time_settings 0 0.5 1` as a
    # syntax error, so the client rounds up.
    player = make_player(parse_player(f"gtp:{RHINO_FAST}"), depth=2, seconds=seconds)
    try:
        move = player.choose(start_position())  # time_left, then genmove
        assert move in legal_moves(start_position())
        assert [line for line in player.client.process.sent if line.startswith("time_")] == [
            f"time_settings 0 {math.ceil(seconds)} 1",
            f"time_left black {math.ceil(seconds)} 1",
        ]
    finally:
        player.close()
