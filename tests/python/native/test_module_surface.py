"""The module as Python sees it: its definition, the depth-0 answer of
minimax_moves with the conversions of its arguments, and every way of calling
the three functions wrongly."""

from __future__ import annotations

import copy
import importlib
import math
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import _flipcore
import aidata

INF = math.inf
NAN = math.nan
BOARD_MESSAGE = "^board must have 8 rows of 8 cells$"


def board_of(ones=(), twos=(), fill=0):
    """A board from (col, row) squares of side 1 and side 2."""
    board = [[fill] * 8 for _ in range(8)]
    for col, row in ones:
        board[row][col] = 1
    for col, row in twos:
        board[row][col] = 2
    return board


START = board_of(ones=[(4, 3), (3, 4)], twos=[(3, 3), (4, 4)])
# Positions whose static values are worked out by hand in the evaluation's notes.
MIDGAME = board_of(ones=[(3, 2), (2, 3), (3, 3), (4, 3), (3, 4)], twos=[(2, 2), (4, 4)])
SIDE_2_STUCK = board_of(ones=[(0, 0)], twos=[(1, 0), (2, 0)])
FULL_40_24 = [[2] * 8 for _ in range(3)] + [[1] * 8 for _ in range(5)]


@pytest.fixture
def fresh(tmp_path):
    _flipcore.init(str(tmp_path / "absent"))


@pytest.fixture
def table_bytes(tmp_path):
    """The engine's whole state as saved bytes, read afresh at each call."""
    counter = iter(range(10**6))

    def read() -> bytes:
        path = tmp_path / f"state{next(counter)}.bin"
        _flipcore.save(str(path))
        data = path.read_bytes()
        path.unlink()
        return data

    return read


# ------------------------------------------------------------ the definition


def test_module_has_no_docstring_and_registers_its_three_functions_in_order():
    assert _flipcore.__doc__ is None
    public = [name for name in vars(_flipcore) if not name.startswith("__")]
    assert public == ["init", "save", "minimax_moves"]


@pytest.mark.parametrize(
    "name, signature, text",
    [
        ("init", r"init\(arg0: str\) -> None", "Load AI data from file (or generate fresh if missing)"),
        ("save", r"save\(arg0: str\) -> None", "Save AI data to file"),
        (
            "minimax_moves",
            r"minimax_moves\(arg0: .*, arg1: .*, arg2: .*, arg3: .*, arg4: .*\) -> dict",
            'Run minimax. Returns {"moves": [(col, row), ...], "val": score}',
        ),
    ],
)
def test_docstrings_follow_a_signature_without_parameter_names(name, signature, text):
    first, _, rest = getattr(_flipcore, name).__doc__.partition("\n")
    assert re.fullmatch(signature, first)
    assert not re.search(r"\b(path|board|player|depth|alpha|beta)\b", first)
    assert rest.strip("\n") == text


def test_a_subinterpreter_cannot_import_the_module():
    from concurrent import interpreters

    interp = interpreters.create()
    try:
        where = os.path.dirname(_flipcore.__file__)
        with pytest.raises(interpreters.ExecutionFailed) as caught:
            interp.exec(f"import sys; sys.path.insert(0, {where!r}); import _flipcore")
        assert caught.value.excinfo.type.__name__ == "ImportError"
        assert "does not support loading in subinterpreters" in caught.value.excinfo.msg
    finally:
        interp.close()
    assert _flipcore.minimax_moves(START, 1, 0, 0.0, 0.0) == {"moves": [], "val": 0.0}


def test_reload_keeps_the_keys_and_the_table(fresh, tmp_path, table_bytes):
    data = aidata.keys_from_seed(2)
    data.records = [aidata.record(7, 1.0, "E", 1, [(1, 1)])]
    path = tmp_path / "ai.bin"
    path.write_bytes(data.encode())
    _flipcore.init(str(path))
    assert importlib.reload(_flipcore) is _flipcore
    assert table_bytes() == data.encode()


def test_a_signal_handler_can_stop_a_long_search():
    # The handler's exception ends the search; the module then searches on as if
    # nothing had been stored of the unfinished nodes that mattered.
    code = """
        import math, signal
        import _flipcore
        start = [[0] * 8 for _ in range(8)]
        start[3][3] = start[4][4] = 2
        start[3][4] = start[4][3] = 1
        class Stop(Exception):
            pass
        def stop(signum, frame):
            raise Stop
        _flipcore.init("/nonexistent/ai.bin")
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            _flipcore.minimax_moves(start, 1, 40, -math.inf, math.inf)
        except Stop:
            print("stopped")
        print(_flipcore.minimax_moves(start, 1, 6, -math.inf, math.inf))
    """
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "stopped",
        "{'moves': [(3, 2), (2, 3), (5, 4), (4, 5)], 'val': 8.16}",
    ]


# --------------------------------------------------- depth 0 and conversions


@pytest.mark.parametrize(
    "board, player, value",
    [
        (board_of(), 1, 0.0),
        (board_of(), 0, 0.0),
        (START, 1, 0.0),
        (START, 2, 0.0),
        (MIDGAME, 0, 22.8775),
        (MIDGAME, 2, 22.8775),
        (SIDE_2_STUCK, 2, -100001.0),
        (SIDE_2_STUCK, 1, 1117.0),
        (SIDE_2_STUCK, 0, 1117.0),
        (SIDE_2_STUCK, 7, -100001.0),  # every player but 1 is asked for side 2's moves
        (SIDE_2_STUCK, 2**31 - 1, -100001.0),
        (SIDE_2_STUCK, -(2**31), -100001.0),
        (FULL_40_24, 1, 100016.0),
        (FULL_40_24, 0, 244.0),
    ],
)
def test_depth_zero_is_the_static_value(fresh, table_bytes, board, player, value):
    before = table_bytes()
    result = _flipcore.minimax_moves(board, player, 0, -INF, INF)
    assert type(result) is dict and list(result) == ["moves", "val"]
    assert type(result["moves"]) is list and result["moves"] == []
    assert type(result["val"]) is float
    assert result["val"] == pytest.approx(value, rel=1e-12, abs=0.0)
    assert table_bytes() == before


def test_depth_zero_after_a_move_is_the_depth_one_value(fresh):
    after_32 = board_of(ones=[(4, 3), (3, 4), (3, 2), (3, 3)], twos=[(4, 4)])
    leaf = _flipcore.minimax_moves(after_32, 2, 0, 0.0, 0.0)["val"]
    assert leaf == pytest.approx(-35.535833, abs=1e-6)
    searched = _flipcore.minimax_moves(START, 1, 1, -INF, INF)
    assert searched == {"moves": [(3, 2), (2, 3), (5, 4), (4, 5)], "val": leaf}


def widen(board, rows=0, cols=0, fill=1):
    return [row + [fill] * cols for row in board] + [[fill] * (8 + cols) for _ in range(rows)]


@pytest.mark.parametrize(
    "shape",
    [
        pytest.param(lambda b: widen(b, rows=1), id="9 rows"),
        pytest.param(lambda b: widen(b, cols=2, fill=2), id="10 values a row"),
        pytest.param(lambda b: widen(b, rows=3, cols=5), id="11x13"),
        pytest.param(lambda b: b + [[]], id="empty ninth row"),
        pytest.param(lambda b: b + [[0] * 3], id="ninth row of 3"),
        pytest.param(lambda b: tuple(tuple(r) for r in b), id="tuples of tuples"),
        pytest.param(lambda b: [tuple(r) for r in b], id="list of tuples"),
        pytest.param(lambda b: [bytearray(r) for r in b], id="bytearray rows"),
    ],
)
@pytest.mark.parametrize("depth", [0, 2])
def test_board_shapes_read_the_top_left_8x8(fresh, shape, depth):
    expected = _flipcore.minimax_moves(MIDGAME, 1, depth, -INF, INF)
    _flipcore.init("/nonexistent/ai.bin")
    assert _flipcore.minimax_moves(shape(MIDGAME), 1, depth, -INF, INF) == expected


def test_windows_given_as_ints_are_taken_as_floats(fresh):
    as_ints = _flipcore.minimax_moves(START, 1, 3, -1000, 1000)
    _flipcore.init("/nonexistent/ai.bin")
    as_floats = _flipcore.minimax_moves(START, 1, 3, -1000.0, 1000.0)
    assert as_ints == as_floats
    assert _flipcore.minimax_moves(MIDGAME, 1, 0, 2**70, -(2**70)) == _flipcore.minimax_moves(MIDGAME, 1, 0, 0.0, 0.0)


def test_the_callers_board_is_left_as_it_was(fresh):
    board = board_of(ones=[(4, 3), (3, 4), (0, 0)], twos=[(3, 3), (4, 4)])
    board[7][7] = 3
    board[7][6] = -1
    rows = list(board)
    snapshot = copy.deepcopy(board)
    _flipcore.minimax_moves(board, 1, 4, -INF, INF)
    assert board == snapshot
    assert all(a is b for a, b in zip(board, rows))


def test_stray_cells_are_accepted_and_leave_the_root_key_alone(fresh):
    searched = _flipcore.minimax_moves(START, 1, 3, -INF, INF)
    for stray in (3, -1, 2**31 - 1, -(2**31)):
        board = copy.deepcopy(START)
        board[0][0] = stray
        board[7][7] = stray
        # Same key as the plain board: answered by its exact entry, whatever the depth.
        assert _flipcore.minimax_moves(board, 1, 2, -INF, INF) == searched
    board = copy.deepcopy(START)
    board[0][0] = 1  # a real disc changes the key, and the answer
    assert _flipcore.minimax_moves(board, 1, 2, -INF, INF) != searched


# -------------------------------------------------- every way of calling wrongly


class TypeRefused:
    """The binding layer's refusal of arguments it cannot convert."""

    def __init__(self, name):
        self.error = TypeError
        self.pattern = rf"^{name}\(\): incompatible function arguments"


class Refused:
    def __init__(self, error, pattern=None):
        self.error, self.pattern = error, pattern


class Answers:
    """Accepted; `check` judges the result. Only a search stores anything."""

    def __init__(self, check, searches=False):
        self.check, self.searches = check, searches


def depth_zero(value):
    return Answers(
        lambda r: list(r) == ["moves", "val"]
        and r["moves"] == []
        and type(r["val"]) is float
        and r["val"] == pytest.approx(value, rel=1e-12, abs=0.0)
    )


START_MOVES = [(3, 2), (2, 3), (5, 4), (4, 5)]
MM = TypeRefused("minimax_moves")
INIT = TypeRefused("init")
SAVE = TypeRefused("save")


def cell(value, row=0, col=0):
    board = copy.deepcopy(MIDGAME)
    board[row][col] = value
    return board


# (id, function, arguments built from (decoy file, target path), keywords, expected)
CALLS = [
    # minimax_moves: types
    ("float player", "minimax_moves", lambda d, t: (START, 1.0, 0, 0.0, 0.0), {}, MM),
    ("float depth", "minimax_moves", lambda d, t: (START, 1, 1.0, 0.0, 0.0), {}, MM),
    ("str player", "minimax_moves", lambda d, t: (START, "1", 0, 0.0, 0.0), {}, MM),
    ("None depth", "minimax_moves", lambda d, t: (START, 1, None, 0.0, 0.0), {}, MM),
    ("str alpha", "minimax_moves", lambda d, t: (START, 1, 0, "0", 0.0), {}, MM),
    ("None beta", "minimax_moves", lambda d, t: (START, 1, 0, 0.0, None), {}, MM),
    ("complex alpha", "minimax_moves", lambda d, t: (START, 1, 0, 1j, 0.0), {}, MM),
    ("alpha beyond float", "minimax_moves", lambda d, t: (START, 1, 0, 10**400, 0.0), {}, MM),
    ("str board", "minimax_moves", lambda d, t: ("0" * 64, 1, 0, 0.0, 0.0), {}, MM),
    ("str rows", "minimax_moves", lambda d, t: (["0" * 8] * 8, 1, 0, 0.0, 0.0), {}, MM),
    ("bytes board", "minimax_moves", lambda d, t: (bytes(64), 1, 0, 0.0, 0.0), {}, MM),
    ("bytes rows", "minimax_moves", lambda d, t: ([bytes(8)] * 8, 1, 0, 0.0, 0.0), {}, MM),
    ("dict board", "minimax_moves", lambda d, t: (dict(enumerate(START)), 1, 0, 0.0, 0.0), {}, MM),
    ("None board", "minimax_moves", lambda d, t: (None, 1, 0, 0.0, 0.0), {}, MM),
    ("int row", "minimax_moves", lambda d, t: (START[:7] + [0], 1, 0, 0.0, 0.0), {}, MM),
    ("None row", "minimax_moves", lambda d, t: ([None] + START[1:], 1, 0, 0.0, 0.0), {}, MM),
    ("float cell", "minimax_moves", lambda d, t: (cell(1.5), 1, 0, 0.0, 0.0), {}, MM),
    ("str cell", "minimax_moves", lambda d, t: (cell("1"), 1, 0, 0.0, 0.0), {}, MM),
    ("None cell", "minimax_moves", lambda d, t: (cell(None, 7, 7), 1, 0, 0.0, 0.0), {}, MM),
    ("list cell", "minimax_moves", lambda d, t: (cell([1], 4, 4), 1, 0, 0.0, 0.0), {}, MM),
    # minimax_moves: 32-bit edges
    ("player 2**31", "minimax_moves", lambda d, t: (START, 2**31, 0, 0.0, 0.0), {}, MM),
    ("player -2**31-1", "minimax_moves", lambda d, t: (START, -(2**31) - 1, 0, 0.0, 0.0), {}, MM),
    ("player 2**64+1", "minimax_moves", lambda d, t: (START, 2**64 + 1, 1, 0.0, 0.0), {}, MM),
    ("depth 2**31", "minimax_moves", lambda d, t: (START, 1, 2**31, 0.0, 0.0), {}, MM),
    ("depth -2**31-1", "minimax_moves", lambda d, t: (START, 1, -(2**31) - 1, 0.0, 0.0), {}, MM),
    ("cell 2**31", "minimax_moves", lambda d, t: (cell(2**31, 7, 7), 1, 0, 0.0, 0.0), {}, MM),
    ("cell -2**31-1", "minimax_moves", lambda d, t: (cell(-(2**31) - 1), 1, 0, 0.0, 0.0), {}, MM),
    ("cell 2**32+1", "minimax_moves", lambda d, t: (cell(2**32 + 1), 1, 0, 0.0, 0.0), {}, MM),
    ("player 2**31-1", "minimax_moves", lambda d, t: (MIDGAME, 2**31 - 1, 0, 0.0, 0.0), {}, depth_zero(22.8775)),
    ("player -2**31", "minimax_moves", lambda d, t: (MIDGAME, -(2**31), 0, 0.0, 0.0), {}, depth_zero(22.8775)),
    ("cell 2**31-1", "minimax_moves", lambda d, t: (cell(2**31 - 1, 0, 7), 1, 0, 0.0, 0.0), {}, depth_zero(22.8775)),
    ("cell -2**31", "minimax_moves", lambda d, t: (cell(-(2**31), 7, 0), 1, 0, 0.0, 0.0), {}, depth_zero(22.8775)),
    (
        "depth 2**31-1 on a full board",
        "minimax_moves",
        lambda d, t: (FULL_40_24, 2, 2**31 - 1, -INF, INF),
        {},
        depth_zero(100016.0),
    ),
    # minimax_moves: sizes and values the engine refuses itself
    ("no rows", "minimax_moves", lambda d, t: ([], 1, 0, 0.0, 0.0), {}, Refused(ValueError, BOARD_MESSAGE)),
    ("7 rows", "minimax_moves", lambda d, t: (START[:7], 1, 0, 0.0, 0.0), {}, Refused(ValueError, BOARD_MESSAGE)),
    ("7 rows at depth 1", "minimax_moves", lambda d, t: (START[:7], 1, 1, 0.0, 0.0), {}, Refused(ValueError, BOARD_MESSAGE)),
    ("short first row", "minimax_moves", lambda d, t: ([[0] * 7] + START[1:], 1, 0, 0.0, 0.0), {}, Refused(ValueError, BOARD_MESSAGE)),
    ("short eighth row", "minimax_moves", lambda d, t: (START[:7] + [[0] * 7], 1, 2, 0.0, 0.0), {}, Refused(ValueError, BOARD_MESSAGE)),
    ("empty eighth row", "minimax_moves", lambda d, t: (START[:7] + [[], [0] * 8], 1, 2, 0.0, 0.0), {}, Refused(ValueError, BOARD_MESSAGE)),
    ("depth -1", "minimax_moves", lambda d, t: (START, 1, -1, -INF, INF), {}, Refused(ValueError, "depth")),
    ("depth -2**31", "minimax_moves", lambda d, t: (START, 2, -(2**31), -INF, INF), {}, Refused(ValueError, "depth")),
    ("player 0 at depth 1", "minimax_moves", lambda d, t: (START, 0, 1, -INF, INF), {}, Refused(ValueError, "player")),
    ("player 3 at depth 1", "minimax_moves", lambda d, t: (START, 3, 1, -INF, INF), {}, Refused(ValueError, "player")),
    ("player -1 at depth 5", "minimax_moves", lambda d, t: (START, -1, 5, -INF, INF), {}, Refused(ValueError, "player")),
    ("player 0 at depth 0", "minimax_moves", lambda d, t: (MIDGAME, 0, 0, 0.0, 0.0), {}, depth_zero(22.8775)),
    ("player 3 at depth 0", "minimax_moves", lambda d, t: (MIDGAME, 3, 0, 0.0, 0.0), {}, depth_zero(22.8775)),
    # minimax_moves: windows
    ("NaN window at depth 0", "minimax_moves", lambda d, t: (MIDGAME, 1, 0, NAN, NAN), {}, depth_zero(22.8775)),
    ("inverted window at depth 0", "minimax_moves", lambda d, t: (MIDGAME, 1, 0, INF, -INF), {}, depth_zero(22.8775)),
    # A NaN bound never cuts: the plain minimax value and every best move.
    (
        "NaN window at depth 3",
        "minimax_moves",
        lambda d, t: (START, 1, 3, NAN, NAN),
        {},
        Answers(lambda r: r == {"moves": START_MOVES, "val": 8.527499999999996}, searches=True),
    ),
    (
        "NaN alpha at depth 3",
        "minimax_moves",
        lambda d, t: (START, 1, 3, NAN, INF),
        {},
        Answers(lambda r: r == {"moves": START_MOVES, "val": 8.527499999999996}, searches=True),
    ),
    (
        "infinite window at depth 3",
        "minimax_moves",
        lambda d, t: (START, 1, 3, -INF, INF),
        {},
        Answers(lambda r: r == {"moves": START_MOVES, "val": 8.527499999999996}, searches=True),
    ),
    # With alpha at or above beta the root stops after its first move.
    (
        "inverted window at depth 3",
        "minimax_moves",
        lambda d, t: (START, 1, 3, INF, -INF),
        {},
        Answers(lambda r: r["moves"] == [(3, 2)] and type(r["val"]) is float and math.isfinite(r["val"]), searches=True),
    ),
    # minimax_moves: argument counts and keywords
    ("no arguments", "minimax_moves", lambda d, t: (), {}, MM),
    ("four arguments", "minimax_moves", lambda d, t: (START, 1, 0, 0.0), {}, MM),
    ("six arguments", "minimax_moves", lambda d, t: (START, 1, 0, 0.0, 0.0, 0.0), {}, MM),
    ("keyword beta", "minimax_moves", lambda d, t: (START, 1, 0, 0.0), {"beta": 0.0}, MM),
    ("keyword arg4", "minimax_moves", lambda d, t: (START, 1, 0, 0.0), {"arg4": 0.0}, MM),
    ("all by keyword", "minimax_moves", lambda d, t: (), dict(board=START, player=1, depth=0, alpha=0.0, beta=0.0), MM),
    ("extra keyword", "minimax_moves", lambda d, t: (START, 1, 0, 0.0, 0.0), {"x": 1}, MM),
]
def path_calls(fn, refused, own):
    """The refused ways of calling init or save; `own` picks the path it may touch."""
    return [
        (f"{fn}: no argument", fn, lambda d, t: (), {}, refused),
        (f"{fn}: two arguments", fn, lambda d, t: (d, t), {}, refused),
        (f"{fn}: keyword path", fn, lambda d, t: (), {"path": "x"}, refused),
        (f"{fn}: keyword arg0", fn, lambda d, t: (), {"arg0": "x"}, refused),
        (f"{fn}: path and keyword", fn, lambda d, t: (own(d, t),), {"x": 1}, refused),
        (f"{fn}: None", fn, lambda d, t: (None,), {}, refused),
        (f"{fn}: int", fn, lambda d, t: (3,), {}, refused),
        (f"{fn}: pathlib", fn, lambda d, t: (pathlib.Path(own(d, t)),), {}, refused),
        (f"{fn}: memoryview", fn, lambda d, t: (memoryview(os.fsencode(own(d, t))),), {}, refused),
        (f"{fn}: list of bytes", fn, lambda d, t: (list(os.fsencode(own(d, t))),), {}, refused),
        (f"{fn}: lone surrogate", fn, lambda d, t: (own(d, t) + "\udc80",), {}, refused),
        (f"{fn}: NUL", fn, lambda d, t: (own(d, t) + "\0",), {}, Refused(ValueError, NUL_MESSAGE)),
        (f"{fn}: NUL in bytes", fn, lambda d, t: (os.fsencode(own(d, t)) + b"\0x",), {}, Refused(ValueError, NUL_MESSAGE)),
        (f"{fn}: NUL in bytearray", fn, lambda d, t: (bytearray(b"\0" + os.fsencode(own(d, t))),), {}, Refused(ValueError, NUL_MESSAGE)),
    ]


NUL_MESSAGE = "^embedded null byte$"
CALLS += path_calls("init", INIT, lambda d, t: d) + path_calls("save", SAVE, lambda d, t: t)


@pytest.mark.parametrize(
    "function, make_args, kwargs, expected",
    [c[1:] for c in CALLS],
    ids=[c[0] for c in CALLS],
)
def test_calls_are_refused_or_answered_without_harm(fresh, tmp_path, table_bytes, function, make_args, kwargs, expected):
    # The decoy is a valid file with other keys, so that an init that wrongly read
    # it would show; the target does not exist, so that a save that wrongly wrote
    # it would show.
    other = aidata.keys_from_seed(99)
    other.records = [aidata.record(1, 1.0, "E", 1, [(1, 1)])]
    decoy = tmp_path / "decoy.bin"
    decoy.write_bytes(other.encode())
    target = tmp_path / "target.bin"
    args = make_args(str(decoy), str(target))

    before = table_bytes()
    call = getattr(_flipcore, function)
    if isinstance(expected, Answers):
        result = call(*args, **kwargs)
        assert expected.check(result), result
        if not expected.searches:
            assert table_bytes() == before
    else:
        with pytest.raises(expected.error) as caught:
            call(*args, **kwargs)
        assert type(caught.value) is expected.error
        if expected.pattern:
            assert re.search(expected.pattern, str(caught.value))
        assert table_bytes() == before
    assert decoy.read_bytes() == other.encode()
    assert sorted(os.listdir(tmp_path)) == ["decoy.bin"]
