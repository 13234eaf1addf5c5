"""The C++ engine against the reference model, bit for bit.

Every comparison puts the module and the model under the same key set and the same table,
makes the same call on both and then compares the value (as IEEE bits), the move list (in
order) and the whole transposition table, read back from a saved AI data file. Positions
come from seeded random playouts, so a failure names a case that reproduces; the message
holds the board, side, depth, window and key seed.

FLIPCORE_DIFF_SCALE (a float, default 1.0) multiplies the number of random cases, so that
slow builds (sanitizers) can run a smaller share.
"""

from __future__ import annotations

import copy
import math
import os
import random
import struct
from dataclasses import dataclass
from functools import cache

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _flipcore
import aidata
import reference as ref

pytestmark = pytest.mark.differential

SCALE = float(os.environ.get("FLIPCORE_DIFF_SCALE", "1.0"))
INF = math.inf
NAN = math.nan

HYPOTHESIS = settings(
    derandomize=True,
    max_examples=max(10, round(150 * SCALE)),
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


def scaled(n: int) -> int:
    return max(1, round(n * SCALE))


# ------------------------------------------------------------------ module state


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("differential")


def reset(workdir, data: aidata.AIData) -> ref.Engine:
    """Puts the module under exactly `data` (keys and records) and returns the model's twin."""
    # A missing file makes init fall back to fresh keys and an empty table; the second
    # init then loads our keys and adds our records to that empty table.
    _flipcore.init(str(workdir / "no-such-dir" / "none.dat"))
    path = workdir / "keys.dat"
    path.write_bytes(data.encode())
    _flipcore.init(str(path))
    eng = ref.Engine(ref.Keys(list(data.z1), list(data.z2), data.k1, data.k2))
    for r in data.records:
        eng.table[r.key] = ref.TableEntry(r.value, r.flag, r.depth, list(r.moves))
    return eng


def reset_seed(workdir, seed: int) -> ref.Engine:
    return reset(workdir, aidata.keys_from_seed(seed))


def saved_state(workdir) -> aidata.AIData:
    path = workdir / "saved.dat"
    _flipcore.save(str(path))
    return aidata.read(path)


def model_table(eng: ref.Engine) -> dict:
    return {
        k: (struct.pack("<d", e.value), e.flag, e.depth, [tuple(m) for m in e.moves[:64]])
        for k, e in eng.table.items()
    }


def table_difference(got: dict, want: dict) -> str:
    lines = []
    for k in sorted(set(got) | set(want)):
        if got.get(k) != want.get(k):
            lines.append(f"  key {k:#018x}: module {got.get(k)}, model {want.get(k)}")
    shown = "\n".join(lines[:8])
    return f"{len(lines)} table entries differ (module {len(got)}, model {len(want)}):\n{shown}"


def same_value(a: float, b: float) -> bool:
    return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))


# ------------------------------------------------------------------ one compared call


@dataclass
class Call:
    board: list[int]  # 64 cells, row by row
    side: int
    depth: int
    alpha: float
    beta: float

    def __str__(self) -> str:
        rows = "\n".join("    " + " ".join(f"{c:2d}" for c in r) for r in ref.rows_from_board(self.board))
        return (
            f"side {self.side}, depth {self.depth}, window ({self.alpha!r}, {self.beta!r}), board:\n{rows}\n"
            f"    as rows: {ref.rows_from_board(self.board)!r}"
        )


def compare(workdir, eng: ref.Engine, call: Call, context: str = "") -> dict:
    """Makes the call on module and model; asserts equal results and equal tables."""
    rows = ref.rows_from_board(call.board)
    untouched = copy.deepcopy(rows)
    got = _flipcore.minimax_moves(rows, call.side, call.depth, call.alpha, call.beta)
    where = f"{context}\n  {call}"
    assert rows == untouched, f"the caller's board changed{where}"
    want = ref.minimax_moves(eng, rows, call.side, call.depth, call.alpha, call.beta)
    assert list(got) == ["moves", "val"] and type(got["val"]) is float
    assert same_value(got["val"], want["val"]) and got["moves"] == want["moves"], (
        f"module {got}, model {want}{where}"
    )
    saved = saved_state(workdir)
    keys = eng.keys
    assert (saved.z1, saved.z2, saved.k1, saved.k2) == (keys.z1, keys.z2, keys.k1, keys.k2)
    table = saved.table()
    expected = model_table(eng)
    assert table == expected, f"{table_difference(table, expected)}{where}"
    return want


# ------------------------------------------------------------------ positions


def discs(board: list[int]) -> int:
    return sum(1 for c in board if c in (1, 2))


def playout(rng: random.Random) -> list[tuple[list[int], int]]:
    """Every position of one random game, with the side to move; a side without a move passes."""
    board, side, seen = ref.start_board(), 1, []
    while True:
        seen.append((board[:], side))
        moves = ref.legal_moves(board, side)
        if not moves:
            if not ref.legal_moves(board, ref.opponent_of(side)):
                return seen
            side = ref.opponent_of(side)
            continue
        move = rng.choice(moves)
        ref.apply_move(board, side, move, ref.collect_flips(board, side, *move))
        side = ref.opponent_of(side)


@cache
def position_pool() -> tuple[tuple[tuple[int, ...], int, int, bool], ...]:
    """(board, side to move, discs, whether that side has a move) for 60 seeded games."""
    rng = random.Random(20240611)
    return tuple(
        (tuple(b), s, discs(b), bool(ref.legal_moves(b, s))) for _ in range(60) for b, s in playout(rng)
    )


def positions(lo: int, hi: int, movable: bool = True) -> list[tuple[list[int], int]]:
    """Pool positions with lo to hi discs whose side to move has (or has not) a move."""
    return [(list(b), s) for b, s, n, m in position_pool() if lo <= n <= hi and m == movable]


def child_values(board: list[int], side: int) -> list[float]:
    """The static scores that move ordering sees at this node: depth-1 values, useful as bounds."""
    values = []
    for col, row in ref.legal_moves(board, side):
        b = board[:]
        ref.apply_move(b, side, (col, row), ref.collect_flips(b, side, col, row))
        values.append(ref.evaluate(b, ref.opponent_of(side)))
    return values


def random_window(rng: random.Random, board: list[int], side: int, depth: int = 1) -> tuple[float, float]:
    """Open, finite (either order), closed and value-touching windows, a few with NaN.

    A NaN bound never prunes, so NaN windows are kept to shallow searches, where the model
    can afford a full minimax."""
    kind = rng.randrange(10)
    near = (child_values(board, side) or [0.0]) if kind in (4, 5, 6) else [0.0]
    if kind <= 2:
        return -INF, INF
    if kind == 3:
        a, b = rng.uniform(-300, 300), rng.uniform(-300, 300)
        return a, b  # alpha > beta about half the time
    if kind == 4:
        v = rng.choice([rng.choice(near), round(rng.uniform(-100, 100)), 0.0])
        return v, v
    if kind == 5:
        v = rng.choice(near)
        return (v, INF) if rng.random() < 0.5 else (-INF, v)
    if kind == 6:
        a, b = sorted(rng.sample(near, 2)) if len(near) > 1 else (near[0] - 1.0, near[0])
        return a, b
    if kind == 7:
        return rng.uniform(-120000, 120000), rng.uniform(-120000, 120000)
    if kind == 8:
        return rng.choice([(-INF, rng.uniform(-50, 50)), (rng.uniform(-50, 50), INF), (INF, -INF)])
    if depth > 3:
        return -INF, INF
    return rng.choice([(NAN, INF), (-INF, NAN), (NAN, NAN), (NAN, 0.0)])


def with_strays(rng: random.Random, board: list[int]) -> list[int]:
    board = board[:]
    for q in rng.sample(range(64), rng.randint(1, 5)):
        board[q] = rng.choice([3, -1])
    return board


# ------------------------------------------------------------------ the model's own checks


START = ref.start_board()
START_MOVES = {1: [(3, 2), (2, 3), (5, 4), (4, 5)], 2: [(4, 2), (5, 3), (2, 4), (3, 5)]}


@pytest.mark.parametrize("depth, count", [(1, 4), (2, 12), (3, 56), (4, 244), (5, 1396), (6, 8200)])
def test_model_perft_from_start(depth, count):
    assert ref.perft(ref.start_board(), 1, depth) == count


def board_of(side1=(), side2=(), other=()) -> list[int]:
    board = [0] * 64
    for cells, v in ((side1, 1), (side2, 2)):
        for col, row in cells:
            board[ref.sq(col, row)] = v
    for col, row, v in other:
        board[ref.sq(col, row)] = v
    return board


def test_model_flip_order_and_legal_squares():
    board = board_of(side1=[(0, 0), (1, 2), (5, 2), (2, 4)], side2=[(1, 1), (2, 1), (3, 2), (4, 2), (2, 3)])
    assert ref.collect_flips(board, 1, 2, 2) == [(3, 2), (4, 2), (2, 3), (1, 1)]
    assert ref.legal_moves(board, 1) == [(1, 0), (3, 0), (2, 2), (3, 4)]


def test_model_stray_cells_are_opponents_and_are_not_restored():
    # A 3 between the mover's discs is turned over like an opponent disc; taking the move
    # back writes the opponent there, not the 3.
    board = board_of(side1=[(0, 0)], other=[(1, 0, 3), (2, 0, -1)])
    assert ref.collect_flips(board, 1, 3, 0) == [(2, 0), (1, 0)]
    assert ref.collect_flips(board, 2, 3, 0) == []
    out = ref.try_move(board, 1, 3, 0, 0, ref.Keys([0] * 64, [0] * 64, 0, 0))
    ref.undo_move(board, 1, (3, 0), out.flips)
    assert board == board_of(side1=[(0, 0)], side2=[(1, 0), (2, 0)])


FULL_40_24 = [2] * 24 + [1] * 40
EVALUATIONS = [
    # board, {side: value}
    ([0] * 64, {0: 0.0, 1: 0.0, 2: 0.0}),
    (START, {0: 0.0, 1: 0.0, 2: 0.0}),
    (board_of(side1=[(3, 2), (2, 3), (3, 3), (4, 3), (3, 4)], side2=[(2, 2), (4, 4)]),
     {s: 57.4 + (-28.65 - 5.8725) for s in (0, 1, 2)}),
    (board_of(side1=[(0, 0)], side2=[(1, 0), (2, 0)]), {0: 1117.0, 1: 1117.0, 2: -100001.0}),
    (FULL_40_24, {0: 244.0, 1: 100016.0, 2: 100016.0}),
    ([1, 2] * 32, {1: 0.0, 2: 0.0}),
    (board_of(side1=[(3, 3), (4, 3), (4, 4)]), {0: -36.0, 1: 100003.0, 2: 100003.0}),
]


@pytest.mark.parametrize("board, values", EVALUATIONS)
def test_evaluation_examples(workdir, board, values):
    reset_seed(workdir, 1)
    for side, value in values.items():
        assert ref.evaluate(board, side) == pytest.approx(value, abs=1e-9)
        got = _flipcore.minimax_moves(ref.rows_from_board(board), side, 0, -INF, INF)
        assert same_value(got["val"], ref.evaluate(board, side)) and got["moves"] == []


cells = st.sampled_from([0, 0, 0, 1, 1, 2, 2])
clean_boards = st.lists(cells, min_size=64, max_size=64)
stray_boards = st.lists(st.sampled_from([0, 0, 0, 1, 1, 2, 2, 3, -1]), min_size=64, max_size=64)
key_sets = st.integers(0, 2**32 - 1).map(aidata.keys_from_seed)


@HYPOTHESIS
@given(board=stray_boards, side=st.sampled_from([1, 2]))
def test_model_mobility_counts_the_legal_squares(board, side):
    assert ref.count_mobility(board, side) == len(ref.legal_moves(board, side))


@HYPOTHESIS
@given(board=clean_boards, side=st.sampled_from([1, 2]), data=key_sets)
def test_model_moves_restore_and_keep_keys(board, side, data):
    keys = ref.Keys(data.z1, data.z2, data.k1, data.k2)
    parent = ref.position_key(keys, board, side)
    for col, row in ref.legal_moves(board, side):
        before = board[:]
        out = ref.try_move(board, side, col, row, parent, keys)
        assert out.legal and out.key == ref.position_key(keys, board, ref.opponent_of(side))
        ref.undo_move(board, side, (col, row), out.flips)
        assert board == before


# ------------------------------------------------------------------ worked examples


@pytest.mark.parametrize(
    "side, depth, value, tolerance, entries",
    [
        (1, 1, -35.535833333, 1e-8, 1),
        (1, 2, -14.566666666, 1e-8, 5),
        (1, 3, 8.527499999999996, 0.0, 17),
        (1, 4, -5.617777777, 1e-8, 71),
        (2, 1, 35.535833333, 1e-8, 1),
        (2, 2, None, None, None),
        (2, 3, None, None, None),
        (2, 4, None, None, None),
    ],
)
def test_start_position(workdir, side, depth, value, tolerance, entries):
    # The four opening moves are symmetric: equal scores, so they keep generation order and
    # all reach the best value.
    eng = reset_seed(workdir, 7)
    want = compare(workdir, eng, Call(START, side, depth, -INF, INF))
    assert want["moves"] == START_MOVES[side]
    if value is not None:
        assert want["val"] == pytest.approx(value, rel=0.0, abs=tolerance)
    if entries is not None:
        assert len(eng.table) == entries


# ------------------------------------------------------------------ depth 0


@HYPOTHESIS
@given(
    board=stray_boards,
    player=st.sampled_from([0, 1, 2, 3, -1, 7, 2**31 - 1, -(2**31)]),
    alpha=st.floats(allow_nan=True),
    beta=st.floats(allow_nan=True),
)
def test_depth_zero_is_the_evaluation_and_leaves_the_table(workdir, warm_table, board, player, alpha, beta):
    rows = ref.rows_from_board(board)
    untouched = copy.deepcopy(rows)
    try:
        got = _flipcore.minimax_moves(rows, player, 0, alpha, beta)
    except (TypeError, ValueError):
        # Sides other than 0, 1 and 2 may be refused at the boundary.
        assert player not in (0, 1, 2)
        return
    assert rows == untouched
    assert same_value(got["val"], ref.evaluate(board, player)) and got["moves"] == []
    assert saved_state(workdir).table() == model_table(warm_table)


@pytest.fixture
def warm_table(workdir):
    """A table holding entries, among them the start position's, for depth-0 calls to leave alone."""
    eng = reset_seed(workdir, 11)
    compare(workdir, eng, Call(START, 1, 2, -INF, INF))
    return eng


# ------------------------------------------------------------------ searches


# (depth, cases, fewest discs, most discs): deeper searches on fuller boards keep the model quick.
SEARCH_PLAN = [
    (1, 400, 8, 64),
    (2, 150, 8, 64),
    (3, 50, 8, 60),
    (4, 16, 8, 60),
    (5, 8, 40, 60),
    (6, 5, 50, 60),
]


@pytest.mark.parametrize("depth, cases, lo, hi", SEARCH_PLAN)
def test_search(workdir, depth, cases, lo, hi):
    rng = random.Random(1000 + depth)
    pool = positions(lo, hi)
    for i in range(scaled(cases)):
        seed = rng.getrandbits(32)
        board, side = rng.choice(pool)
        if rng.random() < 0.3:
            side = ref.opponent_of(side)  # the other side to move, as long as it has a move
            if not ref.legal_moves(board, side):
                side = ref.opponent_of(side)
        eng = reset_seed(workdir, seed)
        alpha, beta = random_window(rng, board, side, depth)
        compare(workdir, eng, Call(board, side, depth, alpha, beta), f"case {i}, key seed {seed}")


@pytest.mark.parametrize("depth, cases", [(1, 150), (2, 60), (3, 20), (4, 6)])
def test_search_with_stray_cells(workdir, depth, cases):
    rng = random.Random(2000 + depth)
    pool = positions(8, 60)
    for i in range(scaled(cases)):
        seed = rng.getrandbits(32)
        board, side = rng.choice(pool)
        board = with_strays(rng, board)
        eng = reset_seed(workdir, seed)
        alpha, beta = random_window(rng, board, side, depth)
        compare(workdir, eng, Call(board, side, depth, alpha, beta), f"case {i}, key seed {seed}")


def test_search_without_a_move(workdir):
    # Passes in playouts and finished games: the evaluation, no moves, nothing stored.
    rng = random.Random(3000)
    pool = positions(8, 64, movable=False)
    assert any(ref.legal_moves(b, ref.opponent_of(s)) for b, s in pool), "the pool holds no pass"
    eng = reset_seed(workdir, 3000)
    for i in range(scaled(100)):
        board, side = rng.choice(pool)
        call = Call(board, side, rng.randint(1, 4), *random_window(rng, board, side))
        want = compare(workdir, eng, call, f"case {i}, key seed 3000")
        assert want == {"moves": [], "val": ref.evaluate(board, side)}
    assert eng.table == {}


def follow_up(rng: random.Random, first: Call, result: dict) -> Call:
    """A second call that meets the first call's entries: same node or a child, other depth or window."""
    board, side, depth = first.board, first.side, first.depth
    kind = rng.randrange(5)
    if kind == 0:  # the same call again
        return first
    if kind == 1 and result["moves"]:  # the position after the first best move
        b = board[:]
        move = rng.choice(result["moves"])
        ref.apply_move(b, side, move, ref.collect_flips(b, side, *move))
        board, side, depth = b, ref.opponent_of(side), max(1, depth - 1)
    elif kind == 2:
        depth = rng.choice([1, max(1, depth - 1), depth + 1])
    v = result["val"]
    window = rng.choice([(-INF, INF), (v, v), (v - 1.0, v), (v, v + 1.0), random_window(rng, board, side, depth)])
    return Call(board, side, depth, *window)


@pytest.mark.parametrize("depth, pairs", [(1, 60), (2, 60), (3, 20), (4, 6)])
def test_second_call_shares_the_table(workdir, depth, pairs):
    rng = random.Random(4000 + depth)
    pool = positions(8, 60)
    for i in range(scaled(pairs)):
        seed = rng.getrandbits(32)
        board, side = rng.choice(pool)
        eng = reset_seed(workdir, seed)
        first = Call(board, side, depth, *random_window(rng, board, side, depth))
        result = compare(workdir, eng, first, f"pair {i} first call, key seed {seed}")
        second = follow_up(rng, first, result)
        compare(workdir, eng, second, f"pair {i} second call, after\n  {first}\n  key seed {seed}")


def colliding_keys(rng: random.Random) -> aidata.AIData:
    """Keys from a tiny range, so that unrelated positions share entries, and odd records under them."""
    keys = aidata.AIData(
        [rng.randrange(4) for _ in range(64)], [rng.randrange(4) for _ in range(64)],
        rng.randrange(4), rng.randrange(4), [],
    )
    for _ in range(rng.randint(0, 4)):
        value = rng.choice([NAN, -NAN, INF, -INF, 0.0, -0.0, rng.uniform(-300, 300), rng.uniform(-2e5, 2e5)])
        flag = rng.choice([ref.EXACT, ref.LOWER, ref.UPPER, 0x00, ord("X")])
        moves = [(rng.randint(-1, 8), rng.randint(-1, 8)) for _ in range(rng.randint(0, 3))]
        keys.records.append(aidata.record(rng.randrange(4), value, flag, rng.randint(-3, 4), moves))
    return keys


@pytest.mark.parametrize("depth, cases", [(1, 80), (2, 60), (3, 15)])
def test_search_with_colliding_keys_and_loaded_entries(workdir, depth, cases):
    rng = random.Random(5000 + depth)
    pool = positions(8, 60)
    for i in range(scaled(cases)):
        data = colliding_keys(rng)
        eng = reset(workdir, data)
        for j in range(2):
            board, side = rng.choice(pool)
            if rng.random() < 0.2:
                board = with_strays(rng, board)
            call = Call(board, side, rng.randint(1, depth), *random_window(rng, board, side))
            compare(workdir, eng, call, f"case {i} call {j}, keys {data.z1, data.z2, data.k1, data.k2}, "
                    f"records {data.records}")


@HYPOTHESIS
@given(board=stray_boards, side=st.sampled_from([1, 2]), depth=st.integers(1, 2), seed=st.integers(0, 2**32 - 1))
def test_search_on_arbitrary_boards(workdir, board, side, depth, seed):
    eng = reset_seed(workdir, seed)
    compare(workdir, eng, Call(board, side, depth, -INF, INF), f"key seed {seed}")


@pytest.mark.parametrize("depth, seed", [(2, 1), (3, 2)])
def test_a_game_played_on_one_table(workdir, depth, seed):
    # As in play: every move comes from a search, and the table carries over from move to move.
    rng = random.Random(6000 + seed)
    eng = reset_seed(workdir, seed)
    board, side = ref.start_board(), 1
    for ply in range(scaled(70)):
        result = compare(workdir, eng, Call(board, side, depth, -INF, INF), f"ply {ply}, key seed {seed}")
        if result["moves"]:
            move = rng.choice(result["moves"])
            ref.apply_move(board, side, move, ref.collect_flips(board, side, *move))
        elif not ref.legal_moves(board, ref.opponent_of(side)):
            break
        side = ref.opponent_of(side)
