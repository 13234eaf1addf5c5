"""`python -m flipcore nboard` through scripted sessions: the protocol's
example session, hints, analysis, malformed lines, ping during a search and
the end of input during a search; and the NBoard client driving it."""

import sys

import pytest

import othello_games
from flipcore import is_game_over, legal_moves, replay_record, start_position
from flipcore.formats.ggf import GgfGame
from flipcore.apps.protocol import NboardClient
from flipcore.apps.protocol.nboard_client import parse_analysis, parse_answer, parse_pv
from flipcore.apps.protocol.nboard_server import parse_clock
from protocol_sessions import Session

EXAMPLE_GAME = (
    "(;GM[Othello]PC[NBoard]DT[2014-02-21 20:52:27 GMT]PB[./mEdax]PW[chris]RE[?]TI[15:00]TY[8]"
    "BO[8 ---------------------------O*------*O--------------------------- *]"
    "B[F5]W[F6]B[D3]W[C5]B[E6]W[F7]B[E7]W[F4];)"
)
EXAMPLE_POSITION = replay_record("f5f6d3c5e6f7e7f4").position


@pytest.fixture
def session(tmp_path):
    s = Session("nboard", tmp_path / "ai-data.bin", "--no-save")
    yield s
    s.kill()


def test_the_protocol_example_session(session):
    session.send("nboard 2", f"set game {EXAMPLE_GAME}", "set depth 3", "ping 1", "go")
    assert session.line() == "set myname flipcore"
    assert session.line() == "pong 1"
    lines = session.until("===")
    move, evaluation, seconds = parse_answer(lines[-1])
    assert move in legal_moves(EXAMPLE_POSITION)
    assert evaluation is not None and seconds is not None
    searches = [parse_analysis(line) for line in lines if line.startswith("search")]
    assert [int(s.depth) for s in searches] == [1, 2, 3]
    assert searches[-1].pv[0] == move


def test_moves_and_hints(session):
    session.send("nboard 2", "set depth 2", f"set game {EXAMPLE_GAME}", "move d6", "move PA", "hint 3")
    position = replay_record("f5f6d3c5e6f7e7f4d6").position
    wanted = min(3, len(legal_moves(position)))
    lines = [session.line()]
    hinted = {}
    while len(hinted) < wanted:
        lines.append(session.line())
        analysis = parse_analysis(lines[-1])
        if analysis is not None:
            hinted[analysis.pv[0]] = analysis
    session.send("ping 5")
    lines += session.until("pong 5")
    assert lines[0] == "set myname flipcore"
    # PA is refused: white has moves after d6.
    assert lines[1].startswith("status move refused: move 10: white may not pass")
    assert set(hinted) <= set(legal_moves(position))
    assert all(h.depth == "2" for h in list(hinted.values())[1:])


def test_analyze_gives_every_position(session):
    session.send("nboard 2", "set depth 1", f"set game {EXAMPLE_GAME}", "analyze")
    lines = session.until("analysis 0")
    numbers = [int(line.split()[1]) for line in lines if line.startswith("analysis")]
    assert numbers == list(range(8, -1, -1))


@pytest.mark.parametrize(
    ("line", "answer"),
    [
        ("set game (;GM[Othello]B[z9];)", "status set game refused: game 1: move 1 B[z9]"),
        ("set depth deep", "status set depth needs a whole number"),
        ("set depth 0", "status the depth must be a whole number from 1 to 64, not 0"),
        ("set depth 65", "status the depth must be a whole number from 1 to 64, not 65"),
        ("move a1", "status move refused"),
        ("move", "status move refused"),
        ("hint many", "status hint needs a number"),
    ],
)
def test_malformed_commands_are_reported_and_unknown_ones_ignored(session, line, answer):
    session.send("nboard 2", "frobnicate 3", "", line, "ping 9")
    lines = session.until("pong 9")
    assert lines[0] == "set myname flipcore"
    assert lines[1].startswith(answer)
    assert len(lines) == 3


def test_ping_stops_a_search_and_nothing_of_it_follows_the_pong(session):
    session.send("nboard 2", "set depth 60", "set game " + GgfGame.from_moves([]).text(), "go", "ping 2")
    session.until("pong 2")  # the search may have ended just before: its answer is then in here
    session.send("ping 3")
    assert session.until("pong 3") == ["pong 3"]
    # The engine is free again: a shallow go answers.
    session.send("set depth 1", "go")
    move, _, _ = parse_answer(session.until("===")[-1])
    assert move in legal_moves(start_position())


def test_end_of_input_during_a_search_ends_the_session_and_saves(tmp_path):
    ai_data = tmp_path / "kept.bin"
    session = Session("nboard", ai_data)
    try:
        session.send("nboard 2", "set depth 60", "go")
        assert session.line() == "set myname flipcore"
        session.until("search")  # a depth has completed: there is something to save
        assert session.finish(timeout=60) == 0
        assert not [line for line in session.rest() if line.startswith("===")]  # the stopped go stays silent
    finally:
        session.kill()
    assert ai_data.stat().st_size > 0


@pytest.mark.parametrize(
    ("text", "pv"),
    [("F5", ((5, 4),)), ("F5-d6", ((5, 4), (3, 5))), ("f5PAc3", ((5, 4), None, (2, 2)))],
)
def test_pv_forms(text, pv):
    assert parse_pv(text) == pv


@pytest.mark.parametrize(
    ("text", "seconds"), [("15:00", 900.0), ("1:00:00", 3600.0), ("05:00/00:00/02:00", 300.0), ("?", None)]
)
def test_clock_forms(text, seconds):
    assert parse_clock(text) == seconds


def test_the_client_plays_a_game_with_passes_against_the_server(tmp_path):
    moves = othello_games.game_with_pass()
    at = moves.index(None)
    command = [sys.executable, "-m", "flipcore", "nboard", "--no-save", "--ai-data", str(tmp_path / "t.bin")]
    client = NboardClient(command, timeout=60)
    try:
        assert client.engine_name == "flipcore"
        client.set_depth(2)
        client.new_game(moves[:at])
        # The side to move must pass: the engine says so.
        assert client.go() is None
        assert client.position.to_move != client.game.positions[-2].to_move
        found = client.hint(2, depth=2)
        assert found and all(a.pv[0] in legal_moves(client.position) for a in found)
        while not is_game_over(client.position):
            before = client.position
            move = client.go()
            assert (move is None) == (not legal_moves(before))
    finally:
        client.close()
    assert client.process.alive() is False
