"""A slow, plain model of the engine, against which the C++ module is checked bit for bit.

Everything here is written for clarity rather than speed: the board is a list of 64 ints
(square index row * 8 + col), flips are collected by walking each direction on its own,
the evaluation is done in float arithmetic in the engine's order of operations, and the
transposition table is a dict. Python floats are IEEE doubles and their comparisons are
false whenever a NaN takes part, just as in the engine, so the model needs no special cases
for NaN windows or NaN table values.

Cells other than 0, 1 and 2 are modelled literally as the engine treats them: they count
as opponent discs for both sides when lines are walked, they add nothing to counts, weights
or keys, and taking a move back writes the opponent on every flipped square, so a board
holding such cells does not come back as it was after a search. The model reproduces that.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

DIRECTIONS = ((1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1))

POSITION_WEIGHTS = (
    (100, -20, 10, 5, 5, 10, -20, 100),
    (-20, -50, -2, -2, -2, -2, -50, -20),
    (10, -2, -1, -1, -1, -1, -2, 10),
    (5, -2, -1, -1, -1, -1, -2, 5),
    (5, -2, -1, -1, -1, -1, -2, 5),
    (10, -2, -1, -1, -1, -1, -2, 10),
    (-20, -50, -2, -2, -2, -2, -50, -20),
    (100, -20, 10, 5, 5, 10, -20, 100),
)

TERMINAL_BONUS = 100000.0

EXACT = 0x45  # "E"
LOWER = 0x4C  # "L"
UPPER = 0x55  # "U"

Move = tuple[int, int]  # (col, row)


# ------------------------------------------------------------------ board


def sq(col: int, row: int) -> int:
    return row * 8 + col


def on_board(col: int, row: int) -> bool:
    return 0 <= col <= 7 and 0 <= row <= 7


def board_from_rows(rows) -> list[int]:
    """The top-left 8x8 part of a list of rows, as the module copies it."""
    return [rows[r][c] for r in range(8) for c in range(8)]


def rows_from_board(board: list[int]) -> list[list[int]]:
    return [board[r * 8 : r * 8 + 8] for r in range(8)]


def start_board() -> list[int]:
    board = [0] * 64
    board[sq(3, 3)] = board[sq(4, 4)] = 2
    board[sq(4, 3)] = board[sq(3, 4)] = 1
    return board


def opponent_of(side: int) -> int:
    return 2 if side == 1 else 1


# ------------------------------------------------------------------ move rules


@dataclass
class MoveOutcome:
    legal: bool
    key: int
    flips: list[Move]


def collect_flips(board: list[int], mover: int, col: int, row: int) -> list[Move]:
    """The discs that `mover` would turn over on (col, row): bracketed runs in direction order."""
    if board[sq(col, row)] != 0:
        return []
    flips: list[Move] = []
    for dcol, drow in DIRECTIONS:
        run: list[Move] = []
        x, y = col + dcol, row + drow
        # Any nonzero cell that is not the mover's own counts as an opponent disc.
        while on_board(x, y) and board[sq(x, y)] != 0 and board[sq(x, y)] != mover:
            run.append((x, y))
            x, y = x + dcol, y + drow
        if on_board(x, y) and board[sq(x, y)] == mover:
            flips.extend(run)
    return flips


def try_move(board: list[int], mover: int, col: int, row: int, parent_key: int, keys: Keys) -> MoveOutcome:
    flips = collect_flips(board, mover, col, row)
    if not flips:
        return MoveOutcome(False, parent_key, [])
    apply_move(board, mover, (col, row), flips)
    return MoveOutcome(True, key_after_move(keys, parent_key, mover, col, row, flips), flips)


def apply_move(board: list[int], mover: int, move: Move, flips: list[Move]) -> None:
    col, row = move
    board[sq(col, row)] = mover
    for fc, fr in flips:
        board[sq(fc, fr)] = mover


def undo_move(board: list[int], mover: int, move: Move, flips: list[Move]) -> None:
    # Flipped squares get the opponent, whatever they held before the move.
    col, row = move
    board[sq(col, row)] = 0
    opp = opponent_of(mover)
    for fc, fr in flips:
        board[sq(fc, fr)] = opp


def legal_moves(board: list[int], side: int) -> list[Move]:
    """Every square on which `side` can play, row by row."""
    return [(c, r) for r in range(8) for c in range(8) if collect_flips(board, side, c, r)]


# ------------------------------------------------------------------ evaluation


def brackets(board: list[int], side: int, col: int, row: int, dcol: int, drow: int) -> bool:
    x, y = col + dcol, row + drow
    run = 0
    while on_board(x, y) and board[sq(x, y)] != 0 and board[sq(x, y)] != side:
        run += 1
        x, y = x + dcol, y + drow
    return run >= 1 and on_board(x, y) and board[sq(x, y)] == side


def count_mobility(board: list[int], side: int) -> int:
    count = 0
    for row in range(8):
        for col in range(8):
            if board[sq(col, row)] != 0:
                continue
            if any(brackets(board, side, col, row, dc, dr) for dc, dr in DIRECTIONS):
                count += 1
    return count


def evaluate(board: list[int], side: int) -> float:
    """Static score from side 1's point of view; side 0 turns the finished-game rule off."""
    cnt1 = cnt2 = pos1 = pos2 = 0
    for row in range(8):
        for col in range(8):
            cell = board[sq(col, row)]
            if cell == 1:
                cnt1 += 1
                pos1 += POSITION_WEIGHTS[row][col]
            elif cell == 2:
                cnt2 += 1
                pos2 += POSITION_WEIGHTS[row][col]
    mob1 = count_mobility(board, 1)
    mob2 = count_mobility(board, 2)
    if side != 0:
        m = mob1 if side == 1 else mob2
        if m == 0:
            if cnt1 > cnt2:
                return float(cnt1 - cnt2) + TERMINAL_BONUS
            if cnt1 < cnt2:
                return float(cnt1 - cnt2) - TERMINAL_BONUS
            return 0.0
    d = (float(cnt1 + cnt2) - 4.0) / 60.0
    d = max(d, 0.0)
    d = min(d, 1.0)
    m_term = (15.0 - d * 13.0) * float(mob1 - mob2)
    p_term = (10.0 - d * 9.0) * float(pos1 - pos2)
    d_term = ((d * 17.0) * d - 2.0) * float(cnt1 - cnt2)
    return m_term + (p_term + d_term)


# ------------------------------------------------------------------ keys


@dataclass
class Keys:
    z1: list[int]
    z2: list[int]
    k1: int
    k2: int


MASK64 = (1 << 64) - 1


def position_key(keys: Keys, board: list[int], side: int) -> int:
    k = keys.k1 if side == 1 else keys.k2
    for q, cell in enumerate(board):
        if cell == 1:
            k ^= keys.z1[q]
        elif cell == 2:
            k ^= keys.z2[q]
    return k & MASK64


def key_after_move(keys: Keys, k: int, mover: int, col: int, row: int, flips: list[Move]) -> int:
    mine, theirs = (keys.z1, keys.z2) if mover == 1 else (keys.z2, keys.z1)
    k ^= mine[sq(col, row)]
    for fc, fr in flips:
        k ^= theirs[sq(fc, fr)] ^ mine[sq(fc, fr)]
    return (k ^ keys.k1 ^ keys.k2) & MASK64


# ------------------------------------------------------------------ transposition table


@dataclass
class TableEntry:
    value: float
    flag: int
    depth: int
    moves: list[Move]


@dataclass
class SearchResult:
    value: float
    moves: list[Move] = field(default_factory=list)


def probe(table: dict[int, TableEntry], key: int, depth: int, alpha: float, beta: float):
    """Returns (hit result or None, alpha, beta); on a miss the window may be narrowed."""
    entry = table.get(key)
    if entry is None or entry.depth < depth:
        return None, alpha, beta
    if entry.flag == EXACT:
        return SearchResult(entry.value, list(entry.moves)), alpha, beta
    if entry.flag == UPPER:
        if entry.value < beta:
            beta = entry.value
    elif entry.flag == LOWER:
        if entry.value > alpha:
            alpha = entry.value
    if alpha >= beta:
        return SearchResult(entry.value, list(entry.moves)), alpha, beta
    return None, alpha, beta


def store(table, key: int, value: float, alpha0: float, beta0: float, depth: int, moves: list[Move]) -> None:
    if value <= alpha0:
        flag = UPPER
    elif value >= beta0:
        flag = LOWER
    else:
        flag = EXACT
    table[key] = TableEntry(value, flag, depth, list(moves))


# ------------------------------------------------------------------ search


@dataclass
class Engine:
    """The module-wide state: the key set and the table."""

    keys: Keys
    table: dict[int, TableEntry] = field(default_factory=dict)


@dataclass
class Candidate:
    score: float
    col: int
    row: int
    child_key: int
    flips: list[Move]


def minimax(eng: Engine, board: list[int], side: int, depth: int, alpha: float, beta: float, key: int) -> SearchResult:
    if depth == 0:
        return SearchResult(evaluate(board, side))
    alpha0, beta0 = alpha, beta
    hit, alpha, beta = probe(eng.table, key, depth, alpha, beta)
    if hit is not None:
        return hit

    opp = opponent_of(side)
    candidates: list[Candidate] = []
    for row in range(8):
        for col in range(8):
            out = try_move(board, side, col, row, key, eng.keys)
            if not out.legal:
                continue
            score = evaluate(board, opp)
            undo_move(board, side, (col, row), out.flips)
            candidates.append(Candidate(score, col, row, out.key, out.flips))
    if not candidates:
        # No pass: a side without a move ends the line here.
        return SearchResult(evaluate(board, side))

    # sorted() is stable, also with reverse=True: equal scores keep generation order.
    candidates = sorted(candidates, key=lambda c: c.score, reverse=(side == 1))

    best = -math.inf if side == 1 else math.inf
    best_moves: list[Move] = []
    for c in candidates:
        move = (c.col, c.row)
        apply_move(board, side, move, c.flips)
        v = minimax(eng, board, opp, depth - 1, alpha, beta, c.child_key).value
        undo_move(board, side, move, c.flips)
        if side == 1:
            if v > best:
                best, best_moves = v, [move]
            elif v == best:
                best_moves.append(move)
            if v > alpha:
                alpha = v
        else:
            if v < best:
                best, best_moves = v, [move]
            elif v == best:
                best_moves.append(move)
            if v < beta:
                beta = v
        if alpha >= beta:
            break
    store(eng.table, key, best, alpha0, beta0, depth, best_moves)
    return SearchResult(best, list(best_moves))


def minimax_moves(eng: Engine, rows, player: int, depth: int, alpha: float, beta: float) -> dict:
    """What one module call returns, on a private copy of the caller's board."""
    board = board_from_rows(rows)
    result = minimax(eng, board, player, depth, float(alpha), float(beta), position_key(eng.keys, board, player))
    return {"moves": list(result.moves), "val": result.value}


# ------------------------------------------------------------------ game tree size


def perft(board: list[int], side: int, depth: int) -> int:
    """Leaves of the game tree `depth` plies deep; a forced pass is a ply, a finished game a leaf."""
    if depth == 0:
        return 1
    moves = [(m, collect_flips(board, side, *m)) for m in legal_moves(board, side)]
    if not moves:
        if not legal_moves(board, opponent_of(side)):
            return 1
        return perft(board, opponent_of(side), depth - 1)
    total = 0
    for move, flips in moves:
        apply_move(board, side, move, flips)
        total += perft(board, opponent_of(side), depth - 1)
        undo_move(board, side, move, flips)
    return total
