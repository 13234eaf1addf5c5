"""One position through every front end: near the end of a game the Python
engines, analyze, solve, the terminal's hint, the GTP and NBoard servers, the
web board's hint and batch analysis must all name the solver's best moves and
its exact result, each in its own form."""

from __future__ import annotations

import json
import re
import subprocess
import sys

from flipcore import Engine, legal_moves, replay
from flipcore.engine.worker import WorkerEngine
from flipcore.formats.ggf import GgfGame
from flipcore.game.notation import board_string, parse_square, square_name
from flipcore.game.record import format_record

import othello_games
from protocol_sessions import Session
from reference_minimax import exact_margin, reference_margin

# Few enough empty squares for the plain reference to play every line out.
EMPTIES = 10


def endgame():
    """The moves of a seeded random game up to a position with EMPTIES empty
    squares where the side to move has a choice, and the exact results."""
    moves = othello_games.random_game(7)
    for ply in range(len(moves)):
        position = replay(moves[:ply]).position
        if position.cells.count(0) == EMPTIES and len(legal_moves(position)) >= 2:
            margins = {m: exact_margin(replay([*moves[:ply], m]).position) for m in legal_moves(position)}
            best = (max if position.to_move == 1 else min)(margins.values())
            reference_margin.cache_clear()  # the memo of every line is large; keep none of it
            return moves[:ply], position, {square_name(m) for m, v in margins.items() if v == best}, best
    raise AssertionError("no such position in the game")


MOVES, POSITION, BEST, MARGIN = endgame()
BOARD = board_string(POSITION, with_side=True)


def flipcore(*args: str, stdin: str | None = None, tmp_path=None) -> str:
    run = subprocess.run(
        [sys.executable, "-m", "flipcore", *args, "--ai-data", str(tmp_path / "ai-data.bin")],
        input=stdin, capture_output=True, text=True, timeout=120, check=True,
    )
    return run.stdout


def test_the_python_engines(tmp_path):
    with Engine(tmp_path / "ai-data.bin", autosave=False) as local, WorkerEngine(None) as worker:
        for engine in (local, worker):
            result = engine.best_moves(POSITION)
            values = engine.move_values(POSITION)
            assert ({square_name(m) for m in result.ties}, result.exact) == (BEST, MARGIN)
            assert values[0].exact == MARGIN
            assert {square_name(v.move) for v in values if v.exact == MARGIN} == BEST


def test_analyze_and_solve(tmp_path):
    analysis = json.loads(flipcore("analyze", f"--board={BOARD}", "--json", tmp_path=tmp_path))
    assert (set(analysis["best"]), analysis["exact"]) == (BEST, MARGIN)
    solved = json.loads(
        subprocess.run([sys.executable, "-m", "flipcore", "solve", f"--board={BOARD}", "--json"],
                       capture_output=True, text=True, timeout=120, check=True).stdout
    )
    assert (set(solved["best"]), solved["margin"]) == (BEST, MARGIN)


def test_the_terminal_hint(tmp_path):
    side = "X" if POSITION.to_move == 1 else "O"  # the human moves first, so the hint is theirs
    out = flipcore("play", f"--board={BOARD}", "--side", side, "--no-save", stdin="hint\nquit\n", tmp_path=tmp_path)
    hint = re.search(r"^Hint: ([a-h1-8 ]+?)( \(equal best\))?, value (.+?), ", out, re.MULTILINE)
    assert hint, out
    words = f"{'X' if MARGIN > 0 else 'O'} wins by {abs(MARGIN)}" if MARGIN else "a draw"
    assert set(hint[1].split()) == BEST and hint[3] == f"{words} (exact)"


def test_gtp_genmove_plays_a_best_move(tmp_path):
    session = Session("gtp", tmp_path / "ai-data.bin", "--no-save")
    try:
        for ply, move in enumerate(MOVES):
            colour = "b" if replay(MOVES[:ply]).position.to_move == 1 else "w"
            assert session.gtp(f"play {colour} {'pass' if move is None else square_name(move)}").startswith("=")
        to_move = "b" if POSITION.to_move == 1 else "w"
        answer = session.gtp(f"genmove {to_move}")
        assert answer.startswith("=") and answer[1:].strip().lower() in BEST, answer
    finally:
        session.kill()


def test_nboard_hint_and_go(tmp_path):
    session = Session("nboard", tmp_path / "ai-data.bin", "--no-save")
    try:
        game = GgfGame.from_moves(list(MOVES)).text()
        count = len(legal_moves(POSITION))
        session.send("nboard 2", "set depth 2", f"set game {game}", f"hint {count}")
        mover = MARGIN if POSITION.to_move == 1 else -MARGIN  # NBoard speaks from the side to move
        searched: dict[str, float] = {}
        while len(searched) < count:  # the hint's lines of its last depth
            parts = session.line().split()
            if parts[0] == "search" and parts[-1] == "2":
                searched[parts[1].lower()] = float(parts[2])
        assert {sq for sq, v in searched.items() if v == mover} == BEST
        session.send("go")
        lines = session.until("===")
        assert all(float(line.split()[2]) == mover for line in lines if line.startswith("search "))
        move, value = lines[-1].removeprefix("=== ").split("/")[:2]
        assert move.lower() in BEST and float(value) == mover
    finally:
        session.kill()


def test_the_web_board_hint(tmp_path):
    from websockets.sync.client import connect as ws_connect

    from web_support import Reader, ServerProcess

    server = ServerProcess(tmp_path, 0, "--no-save")
    try:
        page = Reader(ws_connect(server.ws_url, origin=server.origin, legacy=True))
        page.send({"kind": "settings", "human": "both", "depth": 4})
        page.send({"kind": "load", "text": BOARD})
        page.send({"kind": "hint"})
        _, _, state = page.wait(lambda m: m["kind"] == "state" and m["hint"] is not None)
        assert set(state["best"]) == BEST
        assert {h["square"]: h["exact"] for h in state["hint"]}.keys() == {square_name(m) for m in legal_moves(POSITION)}
        assert {h["square"] for h in state["hint"] if h["exact"] == MARGIN} == BEST
    finally:
        server.stop()


def test_batch_analysis_rows(tmp_path):
    games = tmp_path / "games.txt"
    played = sorted(BEST)[0]
    games.write_text(format_record([*MOVES, parse_square(played)]) + "\n")
    out = tmp_path / "rows.jsonl"
    subprocess.run(
        [sys.executable, "-m", "flipcore", "batch", "analyse", str(games), "--depth", "4", "--workers", "1",
         "--out", str(out), "--ai-data", str(tmp_path / "ai-data.bin")],
        capture_output=True, text=True, timeout=300, check=True,
    )
    (row,) = [r for r in map(json.loads, out.read_text().splitlines()) if r["empties"] == EMPTIES]
    assert (set(row["best"]), row["value"], row["exact"], row["loss"]) == (BEST, MARGIN, True, 0)
