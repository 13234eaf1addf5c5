/*
 * Searches an 8x8 disc-flipping game to a fixed depth by alpha-beta, with side 1 maximising and
 * side 2 minimising one shared score. A search starts from the key root_key builds for the
 * position; minimax then passes each child a key updated from its parent's. Each node probes the
 * engine's table, scores and sorts its moves, searches them and stores the result. One board is
 * shared by the whole recursion, so every applied move must be undone before the next is tried.
 */
#include "plain_engine.hpp"

#include <algorithm>
#include <limits>

#include "rules/directions.hpp"
#include "rules/evaluate.hpp"
#include "search/keys.hpp"

namespace plain {

using flipcore::Board;
using flipcore::DIRECTIONS;
using flipcore::Move;

namespace {

int32_t& cell(Board& b, int col, int row) { return b[row * 8 + col]; }
int32_t cell(const Board& b, int col, int row) { return b[row * 8 + col]; }
bool on_board(int col, int row) { return col >= 0 && col < 8 && row >= 0 && row < 8; }
int32_t opponent_of(int32_t side) { return side == 1 ? 2 : 1; }

// Gathers the discs a move would turn, direction by direction; an occupied square or one that
// captures nothing gives an empty list, which minimax reads as an illegal move.
std::vector<Move> collect_flips(const Board& b, int32_t mover, int col, int row) {
  std::vector<Move> flips;
  if (cell(b, col, row) != 0) return flips;
  for (const auto& d : DIRECTIONS) {
    std::vector<Move> run;
    int x = col + d.dcol, y = row + d.drow;
    while (on_board(x, y) && cell(b, x, y) != 0 && cell(b, x, y) != mover) {
      run.push_back({x, y});
      x += d.dcol;
      y += d.drow;
    }
    // A run that stops at the edge or at an empty square is dropped, since no disc of the mover
    // closes it.
    if (on_board(x, y) && cell(b, x, y) == mover) flips.insert(flips.end(), run.begin(), run.end());
  }
  return flips;
}

bool brackets(const Board& b, int col, int row, int32_t side, int dcol, int drow) {
  int x = col + dcol, y = row + drow, run = 0;
  while (on_board(x, y) && cell(b, x, y) != 0 && cell(b, x, y) != side) {
    ++run;
    x += dcol;
    y += drow;
  }
  // Without run >= 1, a disc of the side's own right next to the square would count as a capture.
  return run >= 1 && on_board(x, y) && cell(b, x, y) == side;
}

int32_t count_mobility(const Board& b, int32_t side) {
  int32_t count = 0;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col) {
      if (cell(b, col, row) != 0) continue;
      for (const auto& d : DIRECTIONS)
        if (brackets(b, col, row, side, d.dcol, d.drow)) {
          ++count;
          // A square counts once, however many directions capture.
          break;
        }
    }
  return count;
}

// Must give what root_key would compute for the resulting position. Each flipped square swaps the
// opponent's number for the mover's, and XOR with both k1 and k2 changes the side to move, because
// exactly one of them is in the key.
uint64_t key_after_move(const flipcore::KeySet& keys, uint64_t k, int32_t s, int col, int row,
                        const std::vector<Move>& flips) {
  const uint64_t* mine = s == 1 ? keys.z1 : keys.z2;
  const uint64_t* theirs = s == 1 ? keys.z2 : keys.z1;
  k ^= mine[row * 8 + col];
  for (const Move& f : flips) k ^= theirs[f.row * 8 + f.col] ^ mine[f.row * 8 + f.col];
  return k ^ keys.k1 ^ keys.k2;
}

void apply_move(Board& b, int32_t mover, Move m, const std::vector<Move>& flips) {
  cell(b, m.col, m.row) = mover;
  for (const Move& f : flips) cell(b, f.col, f.row) = mover;
}

void undo_move(Board& b, int32_t mover, Move m, const std::vector<Move>& flips) {
  cell(b, m.col, m.row) = 0;
  // Flipped discs all belonged to the opponent, so the list alone is enough to restore them.
  for (const Move& f : flips) cell(b, f.col, f.row) = opponent_of(mover);
}

struct Candidate {
  double score;
  int col, row;
  uint64_t child_key;
  std::vector<Move> flips;
};

// Even a miss may narrow the caller's window: a 'U' entry of 5 turns 0..20 into 0..5. An 'L' entry
// of 15 against 0..10 raises alpha to 15, which closes the window and is a hit.
bool probe(Engine& e, uint64_t key, int32_t depth, double& alpha, double& beta, Result& hit) {
  const auto it = e.table.find(key);
  if (it == e.table.end() || it->second.depth < depth) return false;
  const Entry& entry = it->second;
  if (entry.flag == 'E') {
    hit = {entry.value, entry.moves};
    return true;
  }
  if (entry.flag == 'U' && entry.value < beta) beta = entry.value;
  if (entry.flag == 'L' && entry.value > alpha) alpha = entry.value;
  if (alpha >= beta) {
    hit = {entry.value, entry.moves};
    return true;
  }
  return false;
}

void store(Engine& e, uint64_t key, double value, double alpha0, double beta0, int32_t depth,
           const std::vector<Move>& moves) {
  const uint8_t flag = value <= alpha0 ? 'U' : value >= beta0 ? 'L' : 'E';
  // Replaces any earlier entry for the key, even a deeper one.
  e.table[key] = Entry{value, flag, depth, moves};
}

}  // namespace

double evaluate(const Board& b, int32_t side) {
  int32_t cnt1 = 0, cnt2 = 0, pos1 = 0, pos2 = 0;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col) {
      if (cell(b, col, row) == 1) {
        ++cnt1;
        pos1 += flipcore::POSITION_WEIGHTS[row][col];
      } else if (cell(b, col, row) == 2) {
        ++cnt2;
        pos2 += flipcore::POSITION_WEIGHTS[row][col];
      }
    }
  const int32_t mob1 = count_mobility(b, 1), mob2 = count_mobility(b, 2);
  // A side that cannot move ends the game here, so only the disc difference and the bonus count;
  // side 0 skips this test.
  if (side != 0 && (side == 1 ? mob1 : mob2) == 0) {
    if (cnt1 > cnt2) return static_cast<double>(cnt1 - cnt2) + flipcore::TERMINAL_BONUS;
    if (cnt1 < cnt2) return static_cast<double>(cnt1 - cnt2) - flipcore::TERMINAL_BONUS;
    return 0.0;
  }
  // Game phase from 0 at four discs to 1 at a full board. With 34 discs d is 0.5, giving weights
  // of 8.5 for mobility, 5.5 for position and 2.25 for discs.
  double d = (static_cast<double>(cnt1 + cnt2) - 4.0) / 60.0;
  d = std::max(d, 0.0);
  d = std::min(d, 1.0);
  const double m = (15.0 - d * 13.0) * (mob1 - mob2);
  const double p = (10.0 - d * 9.0) * (pos1 - pos2);
  const double q = ((d * 17.0) * d - 2.0) * (cnt1 - cnt2);
  // The grouping affects rounding, so reordering the sum can change the last bits and with them
  // ties between moves.
  return m + (p + q);
}

uint64_t root_key(const flipcore::KeySet& keys, const Board& b, int32_t side) {
  uint64_t k = side == 1 ? keys.k1 : keys.k2;
  for (int q = 0; q < 64; ++q) {
    if (b[q] == 1) k ^= keys.z1[q];
    if (b[q] == 2) k ^= keys.z2[q];
  }
  return k;
}

Result minimax(Engine& e, Board& b, int32_t side, int32_t depth, double alpha, double beta,
               uint64_t key) {
  if (depth == 0) {
    ++e.evaluations;
    return {evaluate(b, side), {}};
  }
  // Saved before the probe can narrow the window, so that store picks the flag against the bounds
  // the caller gave.
  const double alpha0 = alpha, beta0 = beta;
  Result hit;
  if (probe(e, key, depth, alpha, beta, hit)) return hit;
  const int32_t opp = opponent_of(side);
  std::vector<Candidate> candidates;
  candidates.reserve(20);
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col) {
      std::vector<Move> flips = collect_flips(b, side, col, row);
      if (flips.empty()) continue;
      apply_move(b, side, {col, row}, flips);
      const uint64_t child = key_after_move(e.keys, key, side, col, row, flips);
      ++e.evaluations;
      const double score = evaluate(b, opp);
      undo_move(b, side, {col, row}, flips);
      candidates.push_back({score, col, row, child, std::move(flips)});
    }
  if (candidates.empty()) {
    ++e.evaluations;
    return {evaluate(b, side), {}};
  }
  ++e.expanded;
  // Best first for the side to move; stability keeps equal scores in row-by-row order, which fixes
  // the order of best_moves.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [side](const Candidate& a, const Candidate& c) {
                     return side == 1 ? a.score > c.score : a.score < c.score;
                   });
  double best = side == 1 ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
  std::vector<Move> best_moves;
  for (const Candidate& c : candidates) {
    apply_move(b, side, {c.col, c.row}, c.flips);
    const double v = minimax(e, b, opp, depth - 1, alpha, beta, c.child_key).value;
    undo_move(b, side, {c.col, c.row}, c.flips);
    if (side == 1 ? v > best : v < best) {
      best = v;
      best_moves.assign(1, Move{c.col, c.row});
    } else if (v == best) {
      // Ties are kept too, so the list holds every searched move that equals the best value.
      best_moves.push_back({c.col, c.row});
    }
    if (side == 1 && v > alpha) alpha = v;
    if (side != 1 && v < beta) beta = v;
    if (alpha >= beta) break;
  }
  store(e, key, best, alpha0, beta0, depth, best_moves);
  return {best, best_moves};
}

}  // namespace plain
