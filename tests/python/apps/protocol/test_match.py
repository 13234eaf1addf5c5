"""Matches: player configs, statistics, forfeits, records, and the command line."""

import math
import subprocess
import sys
import textwrap

import pytest

from flipcore import disc_counts, is_game_over, replay_record
from flipcore.formats.ggf import read_games
from flipcore.apps.protocol import EngineTimeout, GtpClient, make_player, parse_player, run_match
from flipcore.apps.protocol.players import PlayerConfig
from flipcore.apps.protocol.stats import elo_of, score_of

# Faulty GTP engines: one answers every genmove with a1 (never legal early
# on), the other never answers a genmove at all.
FAULTY_ENGINE = textwrap.dedent(
    """
    import sys, time
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "genmove" and sys.argv[1] == "silent":
            time.sleep(600)
        answer = {"protocol_version": "2", "name": "faulty", "genmove": "A1"}.get(words[0], "")
        print("= " + answer + "\\n", flush=True)
        if words[0] == "quit":
            break
    """
)

# An NBoard engine as the protocol's document shows one: it answers `go` only
# after a `set depth`, and in the example session's form `=== d6 -1.00 0.0`.
DOCUMENT_STYLE_NBOARD_ENGINE = textwrap.dedent(
    """
    import sys
    from flipcore.formats.ggf import GgfGame, parse_game
    from flipcore.game.notation import parse_square, square_name
    from flipcore.game.rules import legal_moves
    game, depth = None, None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "nboard":
            print("set myname document", flush=True)
        elif words[:2] == ["set", "depth"]:
            depth = int(words[2])
        elif words[:2] == ["set", "game"]:
            game = parse_game(line.split(None, 2)[2])
        elif words[0] == "move":
            where = words[1].split("/")[0]
            square = None if where.upper() == "PA" else parse_square(where)
            game = GgfGame.from_moves([m.square for m in game.moves] + [square], game.start, game.tags)
        elif words[0] == "ping":
            print("pong " + words[1], flush=True)
        elif words[0] == "go" and depth is not None:
            moves = legal_moves(game.position)
            print("status document is thinking", flush=True)
            print("nodestats 35805 0.00", flush=True)
            print("=== " + (square_name(moves[0]) if moves else "PA") + " -1.00 0.0", flush=True)
        elif words[0] == "quit":
            break
    """
)


@pytest.mark.parametrize(
    ("text", "config"),
    [
        ("flipcore", PlayerConfig("flipcore")),
        ("flipcore:depth=6", PlayerConfig("flipcore", depth=6)),
        ("flipcore:seconds=0.5", PlayerConfig("flipcore", seconds=0.5)),
        ("gtp:/usr/games/gtp-rhino -l 2", PlayerConfig("gtp", ("/usr/games/gtp-rhino", "-l", "2"))),
        ("nboard:'my engine' --fast", PlayerConfig("nboard", ("my engine", "--fast"))),
    ],
)
def test_player_descriptions(text, config):
    assert parse_player(text) == config


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("edax", "is not flipcore"),
        ("gtp:", "give the engine's command line"),
        ("flipcore:depth=0", "the depth must be a whole number from 1 to 64, not 0$"),
        ("flipcore:depth=65", "the depth must be a whole number from 1 to 64, not 65$"),
        ("flipcore:depth=x", "the depth must be a whole number from 1 to 64, not x$"),
        ("flipcore:depth=", "the depth must be a whole number from 1 to 64, not nothing$"),
        ("flipcore:seconds=-1", "a positive number of seconds, not -1$"),
        ("flipcore:seconds=inf", "a positive number of seconds, not inf$"),
        ("flipcore:speed=3", "unknown option 'speed'"),
        ("flipcore:depth=3,seconds=1", "not both"),
    ],
)
def test_bad_player_descriptions(text, message):
    with pytest.raises(ValueError, match=message):
        parse_player(text)


@pytest.mark.parametrize(
    ("points", "mean", "low", "high", "elo"),
    [
        ([0, 0], 0.0, 0.0, 0.658, -math.inf),
        ([1] * 5, 1.0, 0.566, 1.0, math.inf),
        ([1] * 20 + [0] * 20, 0.5, 0.352, 0.648, 0.0),
        ([0.5] * 40, 0.5, 0.352, 0.648, 0.0),
        ([1, 1, 1, 0], 0.75, 0.301, 0.954, 190.85),
        ([0, 0, 0.5, 0], 0.125, 0.013, 0.604, -338.04),
    ],
)
def test_score_interval_and_elo(points, mean, low, high, elo):
    score = score_of(points)
    assert (score.mean, round(score.low, 3), round(score.high, 3)) == (mean, low, high)
    assert score.wins + score.draws + score.losses == len(points)
    assert score.elo == pytest.approx(elo, abs=0.01)
    assert elo_of(1 - mean) == pytest.approx(-score.elo)


def nboard_flipcore(tmp_path):
    return f"nboard:{sys.executable} -m flipcore nboard --no-save --ai-data {tmp_path / 'nb.bin'}"


def test_a_match_alternates_colours_and_its_results_match_the_boards(tmp_path):
    a = make_player(parse_player("flipcore:depth=2"), depth=2, seconds=None)
    b = make_player(parse_player(nboard_flipcore(tmp_path)), depth=1, seconds=None)
    openings = [tuple(replay_record("f5d6").moves), tuple(replay_record("f5f6").moves)]
    try:
        result = run_match(a, b, 4, openings)
    finally:
        a.close()
        b.close()
    assert [g.a_side for g in result.games] == [1, 2, 1, 2]
    assert [g.record()[:4] for g in result.games] == ["f5d6", "f5d6", "f5f6", "f5f6"]
    for game in result.games:
        assert game.forfeit is None
        final = replay_record(game.record()).position
        black, white = disc_counts(final)
        assert game.margin == black - white
        assert game.ggf().result == black - white
    score = result.score
    assert score.games == 4 and score.wins + score.draws + score.losses == 4
    assert all(len(t) > 0 for t in result.times.values())


@pytest.mark.parametrize(
    ("fault", "reason", "suffix"),
    [("illegal", "a1 is not legal for side", ":r"), ("silent", "did not answer within 1.0 s", ":t")],
)
def test_a_faulty_move_loses_the_game_and_is_reported_with_the_position(tmp_path, fault, reason, suffix):
    script = tmp_path / "faulty.py"
    script.write_text(FAULTY_ENGINE)
    a = make_player(parse_player("flipcore:depth=1"), depth=1, seconds=None)
    b = make_player(parse_player(f"gtp:{sys.executable} {script} {fault}"), depth=1, seconds=None, timeout=1.0)
    first_process = b.client.process
    try:
        result = run_match(a, b, 2, [()])
    finally:
        a.close()
        b.close()
    for game in result.games:
        assert game.forfeit is not None
        assert game.forfeit.loser == 3 - game.a_side
        assert reason in game.forfeit.reason
        assert game.a_points == 1.0 and game.a_margin == 64
        assert game.ggf().tag("RE") == f"{game.margin:+.2f}{suffix}"  # GGF: r resigned, t out of time
    # B had black in game 2: it failed on the first move, in the start position.
    assert result.games[1].forfeit.position.cells.count(0) == 60
    # A failed engine is replaced for the next game, and the old one is gone.
    assert not first_process.alive()


def test_a_match_against_an_nboard_engine_of_the_documents_kind(tmp_path):
    script = tmp_path / "document_engine.py"
    script.write_text(DOCUMENT_STYLE_NBOARD_ENGINE)
    a = make_player(parse_player("flipcore:depth=1"), depth=1, seconds=0.2)
    b = make_player(parse_player(f"nboard:{sys.executable} {script}"), depth=1, seconds=0.2)
    try:
        result = run_match(a, b, 2, [()])
    finally:
        a.close()
        b.close()
    for game in result.games:
        assert game.forfeit is None, game.forfeit
        assert is_game_over(game.position)


def test_an_engine_that_never_answers_is_killed():
    with pytest.raises(EngineTimeout):
        GtpClient(["sleep", "600"], timeout=0.5)


def test_the_match_command_writes_records_and_ggf(tmp_path):
    stem = tmp_path / "out" / "games"
    openings = tmp_path / "openings.txt"
    openings.write_text("# two openings\nf5d6\n\nf5f6  # parallel\n")
    run = subprocess.run(
        [sys.executable, "-m", "flipcore", "match", "flipcore:depth=1", nboard_flipcore(tmp_path),
         "--games", "2", "--depth", "1", "--openings", str(openings), "--records", str(stem)],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert run.returncode == 0, run.stderr
    assert "A: " in run.stdout and "Elo difference A - B" in run.stdout and "95% interval" in run.stdout
    lines = (tmp_path / "out" / "games.txt").read_text().splitlines()
    games = read_games(tmp_path / "out" / "games.ggf")
    assert len(lines) == len(games) == 2
    for line, game in zip(lines, games, strict=True):
        number, black, white, record, margin = line.split("\t")
        assert record.startswith("f5d6")
        assert (game.black, game.white) == (black, white)
        assert replay_record(record).position == game.position
        assert game.result == int(margin)
        timed = [m.seconds for m in game.moves[2:] if not m.is_pass]  # the moves after the opening
        assert timed and all(t is not None and round(t, 3) == t for t in timed)  # to the millisecond


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["edax", "flipcore"], "is not flipcore"),
        (["flipcore", "flipcore", "--openings", "/nonexistent/file"], "No such file"),
        (["flipcore", "flipcore", "--time", "1", "--depth", "2"], "not allowed with"),
    ],
)
def test_match_usage_errors(args, message):
    run = subprocess.run([sys.executable, "-m", "flipcore", "match", *args], capture_output=True, text=True)
    assert run.returncode == 2
    assert message in run.stderr


@pytest.mark.parametrize(
    ("engine", "why"),
    [
        ("gtp:/nonexistent/engine", "cannot be started: [Errno 2] No such file or directory"),
        ("gtp:sh -c 'exit 3'", "exited with status 3"),
        ("nboard:sh -c 'echo broken >&2; exit 3'", "exited with status 3; stderr: broken"),
    ],
)
def test_an_engine_that_cannot_start_ends_the_match_in_one_line(engine, why):
    run = subprocess.run(
        [sys.executable, "-m", "flipcore", "match", "flipcore:depth=1", engine],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert run.returncode == 2
    [line] = run.stderr.splitlines()  # one line, no traceback
    assert line.startswith(f"python -m flipcore match: error: {engine} ")
    assert why in line


# A middlegame (30 empties) where no search reaches the end within a second.
THIRTY_EMPTIES = "c4c5f6c3b5g7e3e6c2f3g3a5h8b3f4f2b4f5f7h3a3d2e2e1a6e7d7c1c6g8"


@pytest.mark.slow
@pytest.mark.timeout(300)
def test_flipcore_servers_spend_the_time_a_match_gives_them(tmp_path):
    # Both servers are told a second a move in their protocol's own terms
    # (GTP: time_settings/time_left in whole seconds; NBoard: a game clock and
    # the depth the protocol asks for) and must use it, not a default depth
    # that answers in hundredths of a second.
    gtp = f"gtp:{sys.executable} -m flipcore gtp --no-save --ai-data {tmp_path / 'gtp.bin'}"
    a = make_player(parse_player(gtp), depth=6, seconds=1.0)
    b = make_player(parse_player(nboard_flipcore(tmp_path)), depth=6, seconds=1.0)
    opening = tuple(replay_record(THIRTY_EMPTIES).moves)
    assert replay_record(THIRTY_EMPTIES).position.cells.count(0) == 30
    try:
        result = run_match(a, b, 1, [opening])
    finally:
        a.close()
        b.close()
    (game,) = result.games
    assert game.forfeit is None
    for name in (a.name, b.name):
        first_moves = result.times[name][:5]  # before the end is near enough to solve
        print(name, " ".join(f"{t:.2f}" for t in first_moves))
        assert min(first_moves) > 0.4, name
