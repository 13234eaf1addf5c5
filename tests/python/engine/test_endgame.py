"""The exact endgame solver against a plain minimax written here, against the
published FFO scores, through its Python call and through `solve` on the
command line."""

from __future__ import annotations

import json
import os
import random
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import _flipcore_endgame
from reference_minimax import reference_margin, reference_moves
from batchgames import data_dir
from flipcore import start_position
from flipcore.draw.words import describe_margin
from flipcore.engine.endgame import Solution, SolveTimeout, solve
from flipcore.game.notation import parse_board_string, parse_square
from flipcore.game.position import Move, Position
from flipcore.game.rules import legal_moves, play

# ------------------------------------------------------------------ positions


def random_endgames(count: int, seed: int) -> list[Position]:
    """Positions of random games with 1..10 empties, including every one
    whose side to move must pass (kept before the pass) and every early end."""
    rng = random.Random(seed)
    found: list[Position] = []
    while len(found) < count:
        position = start_position()
        while True:
            moves = legal_moves(position)
            empty = position.cells.count(0)
            if not moves:
                if not legal_moves(position, 3 - position.to_move):
                    if 0 < empty <= 10:
                        found.append(position)
                    break
                if empty <= 10:
                    found.append(position)
                position = Position(position.cells, 3 - position.to_move)
                continue
            if empty <= 10 and rng.random() < 0.25:
                found.append(position)
            position = play(position, rng.choice(moves))
    return found


def board(rows: str, to_move: str) -> Position:
    return parse_board_string(rows + to_move)


# Hand-made boards for the ends the random games seldom reach.
FULL_BOARD = board("X" * 40 + "O" * 24, "X")
WIPED_OUT = board("X" * 10 + "-" * 54, "O")
DRAW_WITH_EMPTIES = board("XXXX" + "-" * 56 + "OOOO", "X")
# O to move has no move (its one disc touches only X's corner), X has c1.
O_MUST_PASS = board("XO" + "-" * 62, "O")

HAND_MADE = [
    (FULL_BOARD, 16),
    (WIPED_OUT, 64),
    (DRAW_WITH_EMPTIES, 0),
]

RANDOM = random_endgames(40, seed=3)


@pytest.mark.parametrize(("position", "margin"), HAND_MADE)
def test_finished_games_solve_to_their_margin_without_moves(position, margin):
    solution = solve(position)
    assert (solution.margin, solution.best, solution.pv) == (margin, [], [])
    assert reference_margin(position.cells, position.to_move) == margin


def test_a_side_without_a_move_passes_first():
    assert reference_margin(O_MUST_PASS.cells, 2) == 64
    solution = solve(O_MUST_PASS, all_moves=True)
    assert (solution.to_move, solution.margin, solution.best) == (2, 64, [])
    assert solution.pv == [None, parse_square("c1")]
    assert solution.moves == {}


def test_random_endgames_match_plain_minimax():
    """Every move's exact margin, every best move, and a line that keeps the margin."""
    kinds = {"X passes": 0, "O passes": 0, "tie": 0, "worse move": 0}
    for position in RANDOM:
        expected = reference_moves(position)
        margin = reference_margin(position.cells, position.to_move)
        solution = solve(position, all_moves=True)
        assert solution.margin == margin, position
        assert solution.moves == expected, position
        better = max if position.to_move == 1 else min
        assert solution.best == sorted(
            (m for m, v in expected.items() if v == margin), key=lambda m: (m[1], m[0])
        ), position
        assert_line_keeps_margin(position, solution)
        if not expected:
            kinds["XO"[position.to_move - 1] + " passes"] += 1
        kinds["tie"] += len(solution.best) > 1
        kinds["worse move"] += any(v != better(expected.values()) for v in expected.values())
        # Without all_moves the solver proves ties by null windows: the same answer.
        alone = solve(position)
        assert (alone.margin, alone.best, alone.moves) == (margin, solution.best, None)
    assert all(kinds.values()), kinds  # the table holds each kind (HAND_MADE has the ends)


def assert_line_keeps_margin(position: Position, solution: Solution) -> None:
    """The line is legal, passes only where it must, ends the game, and every
    position on it has the solution's margin."""
    for move in solution.pv:
        assert reference_margin(position.cells, position.to_move) == solution.margin
        if move is None:
            assert not legal_moves(position)
            position = Position(position.cells, 3 - position.to_move)
        else:
            position = play(position, move)
    assert not legal_moves(position, 1) and not legal_moves(position, 2)
    x, o = position.cells.count(1), position.cells.count(2)
    empty = 64 - x - o
    assert x - o + (empty if x > o else -empty if o > x else 0) == solution.margin


@pytest.mark.parametrize(("margin", "words"), [(4, "X wins by 4"), (0, "a draw"), (-6, "O wins by 6")])
def test_describe_margin(margin, words):
    assert describe_margin(margin) == words


def test_every_kernel_solves_alike():
    """Each instruction set's build gives the same answers, node for node."""
    script = (
        "import json, _flipcore_endgame as e\n"
        "from test_endgame import RANDOM\n"
        "from flipcore.engine.endgame import solve\n"
        "out = [[s.margin, s.best, s.nodes, sorted(s.moves.items())] for s in"
        " (solve(p, all_moves=True) for p in RANDOM[::4])]\n"
        "print(json.dumps([e.solve(0, 0)['kernel'], out]))\n"
    )
    runs = {}
    for kernel in _flipcore_endgame.kernels():
        env = os.environ | {"FLIPCORE_KERNEL": kernel, "PYTHONPATH": _pythonpath()}
        run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        name, runs[kernel] = json.loads(run.stdout)
        assert name == kernel
    assert len(set(map(json.dumps, runs.values()))) == 1, runs.keys()


def _pythonpath() -> str:
    return os.pathsep.join([str(Path(__file__).parent), *sys.path])


# ------------------------------------------------------------------ FFO

def ffo_file() -> Path | None:
    data = data_dir()
    if data is None or not (data / "ffo" / "ffo-40-59.txt").is_file():
        return None
    return data / "ffo" / "ffo-40-59.txt"


def ffo_positions() -> dict[int, tuple[Position, dict[Move, int]]]:
    path = ffo_file()
    if path is None:
        pytest.skip("no FFO positions: set FLIPCORE_TEST_DATA or put them in ../shared/data/ffo")
    out = {}
    for number, line in enumerate(path.read_text().splitlines(), 40):
        squares, side, *scores = line.replace(";", " ").split()
        published = {parse_square(s.split(":")[0]): int(s.split(":")[1]) for s in scores}
        out[number] = (parse_board_string(squares + side), published)
    return out


def test_ffo_40_and_the_positions_after_its_moves():
    """#40 itself, and the position after each move with a published score:
    that score is the exact margin there, for the side that played."""
    position, published = ffo_positions()[40]
    solution = solve(position)
    top = max(published.values())
    assert solution.margin == top
    assert solution.best and all(published.get(m) == top for m in solution.best)
    for move in [parse_square("a2"), parse_square("b1"), parse_square("a6")]:
        after = solve(play(position, move))
        assert after.margin == published[move]  # X moves in #40: X's view is the mover's


# ------------------------------------------------------------------ limits


def test_a_solve_past_its_time_raises_solve_timeout():
    with pytest.raises(SolveTimeout, match="60 empty squares within 0.05 s") as caught:
        solve(start_position(), seconds=0.05)
    assert isinstance(caught.value, TimeoutError)


def test_ctrl_c_stops_a_solve():
    script = (
        "import sys\n"
        "from flipcore import start_position\n"
        "from flipcore.engine.endgame import solve\n"
        "try:\n"
        "    print('solving', flush=True)\n"
        "    solve(start_position())\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
    )
    with subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=os.environ | {"PYTHONPATH": _pythonpath()}
    ) as child:
        assert child.stdout.readline() == "solving\n"
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    assert (child.returncode, out) == (0, "interrupted\n")


# ------------------------------------------------------------------ command line


def flipcore(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "flipcore", *args], capture_output=True, text=True, timeout=120)


# A 10-empty position of a random game.
SMALL = next(p for p in RANDOM if p.cells.count(0) == 10 and legal_moves(p))


def test_solve_command_json_with_all_moves():
    from flipcore.game.notation import board_string, square_name

    run = flipcore("solve", "--board", board_string(SMALL, with_side=True), "--json", "--all")
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    expected = reference_moves(SMALL)
    margin = reference_margin(SMALL.cells, SMALL.to_move)
    assert report["to_move"] == "XO"[SMALL.to_move - 1]
    assert report["margin"] == margin
    assert report["moves"] == {square_name(m): v for m, v in expected.items()}
    assert report["best"] == [square_name(m) for m, v in sorted(expected.items(), key=lambda mv: mv[0][::-1]) if v == margin]
    assert report["pv"][0] in report["best"]
    assert report["nodes"] > 0 and report["seconds"] >= 0


def test_solve_command_text():
    from flipcore.game.notation import board_string

    run = flipcore("solve", "--board", board_string(SMALL, with_side=True))
    assert run.returncode == 0, run.stderr
    margin = reference_margin(SMALL.cells, SMALL.to_move)
    assert f"exact result: {describe_margin(margin)}\n" in run.stdout
    assert "10 empties, " in run.stdout and " M nodes/s)" in run.stdout


def test_solve_command_out_of_time_is_one_line_and_status_1():
    run = flipcore("solve", "--seconds", "0.05")
    assert run.returncode == 1
    assert run.stdout == ""
    assert run.stderr == "python -m flipcore solve: error: no exact result for 60 empty squares within 0.05 s\n"
