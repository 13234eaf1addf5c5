"""`python -m flipcore nboard` through scripted sessions: the protocol's
example session, hints, analysis, malformed lines, ping during a search and
the end of input during a search; and the NBoard client driving it."""

import sys

import pytest

import othello_games
from flipcore import Engine, is_game_over, legal_moves, replay_record, start_position
from flipcore.formats.ggf import GgfGame
from flipcore.apps.protocol import Limits, NboardClient
from flipcore.apps.protocol.clocks import share_of_clock
from flipcore.apps.protocol.nboard_client import parse_analysis, parse_answer, parse_pv
from flipcore.apps.protocol.nboard_server import clock_limits, format_eval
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


def test_a_move_and_a_refused_pass_extend_the_game(session):
    session.send("nboard 2", "set depth 2", f"set game {EXAMPLE_GAME}", "move d6/-1.00/0.5", "move PA", "go")
    lines = session.until("===")
    assert lines[0] == "set myname flipcore"
    # PA is refused: white has moves after d6.
    assert lines[1].startswith("status move refused: move 10: white may not pass")
    move, _, _ = parse_answer(lines[-1])
    assert move in legal_moves(replay_record("f5f6d3c5e6f7e7f4d6").position)


def test_hint_sends_the_best_moves_by_value_best_first(session):
    # The document's example position: the hint's moves are the top three by
    # each move's own value, not the best move and then any others.
    depth, count = 4, 3
    session.send("nboard 2", f"set depth {depth}", f"set game {EXAMPLE_GAME}", f"hint {count}")
    lines = []
    while sum(line.endswith(f" 0 {depth}") for line in lines) < count:
        lines.append(session.line())
    session.send("ping 1")
    lines += session.until("pong 1")
    final = [parse_analysis(line) for line in lines if line.startswith("search") and line.endswith(f" 0 {depth}")]
    with Engine(None, depth, autosave=False) as engine:
        values = engine.move_values(EXAMPLE_POSITION, depth)
    wanted = [(v.move, format_eval(v.evaluation, EXAMPLE_POSITION)) for v in values[:count]]
    assert [(a.pv[0], f"{a.evaluation:.2f}") for a in final] == wanted
    assert len(values) > count  # the position has more moves than were asked for


def test_go_and_hint_when_there_is_no_move_to_make(session):
    passing = othello_games.game_with_pass()
    at = passing.index(None)
    game = GgfGame.from_moves(passing[:at])
    session.send("nboard 2", "set depth 2", f"set game {game.text()}", "go", "hint 2")
    lines = session.until("search")
    assert "=== PA" in lines
    assert parse_analysis(lines[-1]).pv == (None,)  # the hint: a pass, with its evaluation
    over = GgfGame.from_moves([m for m in passing if m is not None])
    assert is_game_over(over.position)
    session.send("ping 1", f"set game {over.text()}", "go", "hint 1", "ping 2")
    lines = session.until("pong 2")
    assert lines[-4:] == ["status the game is over", "=== PA", "status the game is over", "pong 2"]


def test_a_refused_game_clears_the_one_before(session):
    session.send("nboard 2", "set depth 1", f"set game {EXAMPLE_GAME}", "set game (;GM[Othello]B[z9];)", "go")
    session.send("hint 1", "move f5", "ping 1")
    lines = session.until("pong 1")
    assert lines[1].startswith("status set game refused")
    assert not [line for line in lines if line.startswith(("===", "search"))]
    assert len([line for line in lines if "no game is set" in line]) == 3
    session.send(f"set game {EXAMPLE_GAME}", "go")
    assert parse_answer(session.until("===")[-1])[0] in legal_moves(EXAMPLE_POSITION)


def test_learn_answers_learned_even_when_nothing_may_be_saved(session):
    session.send("nboard 2", "set depth 1", "go", "learn", "ping 1")
    lines = session.until("pong 1")
    assert lines[-3:] == ["status nothing saved: the AI data file is read-only (--no-save)", "learned", "pong 1"]


def test_search_lines_say_the_depth_of_a_deeper_stored_result(session):
    session.send("nboard 2", "set depth 6", f"set game {EXAMPLE_GAME}", "go")
    session.until("===")
    session.send("set depth 2", "go")
    lines = session.until("===")
    depths = [int(parse_analysis(line).depth) for line in lines if line.startswith("search")]
    assert depths and all(d == 6 for d in depths)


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


def clocked(moves, **tags):
    seconds = [1.0 * (i + 1) for i in range(len(moves))]  # 1 s, 2 s, 3 s, ...
    return GgfGame.from_moves(moves, tags=list(tags.items()), seconds=seconds)


FOUR = tuple(replay_record("f5d6c3d3").moves)  # black used 1 + 3 s, white 2 + 4 s; black to move


@pytest.mark.parametrize(
    ("game", "seconds"),
    [
        (clocked(FOUR), None),  # no clock: the depth alone
        (clocked(FOUR, TI="0"), None),  # NBoard's untimed games: TI[0]
        (clocked(FOUR, TI="05:00"), share_of_clock(300 - 4, 56)),
        (clocked(FOUR, TI="05:00", TB="00:10", TW="10:00"), share_of_clock(10 - 4, 56)),  # black's own
        (clocked(FOUR[:3], TI="05:00", TB="00:10", TW="10:00"), share_of_clock(600 - 2, 57)),  # white's own
        (clocked(FOUR, TI="00:04,N/00:02/01:00"), share_of_clock(4 + 2 * 2 - 4, 56) + 0.8 * 2),  # increments
        (clocked(FOUR, TI="00:03//01:00"), share_of_clock(60, 56)),  # spent: the extension
    ],
)
def test_the_clocks_of_a_game_set_the_time_of_a_move(game, seconds):
    limits = clock_limits(game, Limits(20, None))
    assert limits.depth == 20
    assert limits.seconds == (None if seconds is None else pytest.approx(seconds))
    assert clock_limits(game, Limits(20, 0.01)).seconds == 0.01  # --seconds caps every clock


@pytest.mark.parametrize(
    ("line", "answer"),
    [
        ("=== F5/-1.00/0.5", ((5, 4), -1.0, 0.5)),  # the document's grammar
        ("=== d6 -1.00 0.0", ((3, 5), -1.0, 0.0)),  # the document's example session
        ("=== d6", ((3, 5), None, None)),
        ("=== PA", (None, None, None)),
        ("=== c4//2.5", ((2, 3), None, 2.5)),
    ],
)
def test_the_client_reads_every_answer_form(line, answer):
    assert parse_answer(line) == answer


@pytest.mark.parametrize("line", ["=== ", "=== d6 1 2 3", "=== z9/1/2", "d6/1/2"])
def test_the_client_refuses_what_is_no_answer(line):
    with pytest.raises(ValueError):
        parse_answer(line)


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
