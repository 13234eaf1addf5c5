// The search, perft and evaluation entry points of one kernel. Included once by
// each kernel unit, with FLIPCORE_ISA naming its instruction set.
#pragma once

#include <limits>

#include "rules/bitboard.hpp"
#include "rules/evaluate.hpp"
#include "rules/moves.hpp"
#include "search/keys.hpp"
#include "search/search.hpp"
#include "search/table.hpp"

namespace flipcore {
FLIPCORE_ISA_BEGIN
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

struct Candidate {
  double score;  // evaluation of the position after the move, opponent to move
  PositionKey key;
  uint64_t flips;
  int square;
};

struct BestMoves {
  int count = 0;
  uint8_t squares[64];
};

void count_expansion(SearchContext& context) {
  if (++context.stats.expanded < context.next_poll) return;
  context.next_poll += context.poll_interval;
  if (context.interrupted && context.interrupted()) throw SearchInterrupted{};
}

// Every legal move of `side`, in square order, scored by the evaluation of the
// position it leads to. Each move is made and taken back on the board. Taking
// back turns a flipped stray cell into an opponent disc, which changes neither
// the legal squares nor the flips of the other moves (both depend only on which
// cells are the side's own, which are empty and which are neither), so both are
// computed once; the positions evaluated do see the change. Child keys are only
// computed when `with_keys` says the children may be searched.
int generate(SearchContext& context, Discs& board, int32_t side, PositionKey key, bool with_keys,
             Candidate* out, uint64_t& all_flips) {
  const int32_t opp = opponent_of(side);
  const uint64_t own = own_discs(board, side);
  const uint64_t other = other_discs(board, side);
  int n = 0;
  all_flips = 0;
  // Without stray cells taking a move back restores the board exactly, so the
  // node's weight difference holds for every move and each child's follows from it.
  const bool board_weights_known = board.stray == 0;
  const int32_t weights = board_weights_known ? weight_difference(board.side1, board.side2) : 0;
  for (uint64_t legal = legal_moves(own, other, empty_squares(board)); legal; legal &= legal - 1) {
    const int square = lowest_square(legal);
    const uint64_t flips = flip_mask(own, other, square);
    apply_move(board, side, square, flips);
    const double score =
        board_weights_known ? evaluate_with_weights(
                                  board, opp, weight_difference_after(weights, side, square, flips))
                            : evaluate(board, opp);
    undo_move(board, side, square, flips);
    out[n++] =
        Candidate{score, with_keys ? key_after_move(key, side, square, flips) : 0, flips, square};
    all_flips |= flips;
  }
  context.stats.evaluations += static_cast<uint64_t>(n);
  return n;
}

// Stable insertion sort of the candidate order: best score for `side` first,
// equal scores in generation order.
void order_candidates(const Candidate* c, int n, int32_t side, uint8_t* order) {
  for (int i = 0; i < n; ++i) {
    int j = i;
    if (side == 1) {
      for (; j > 0 && c[order[j - 1]].score < c[i].score; --j) order[j] = order[j - 1];
    } else {
      for (; j > 0 && c[order[j - 1]].score > c[i].score; --j) order[j] = order[j - 1];
    }
    order[j] = static_cast<uint8_t>(i);
  }
}

// A node one ply above the leaves, when making a move again reproduces the
// position that was scored (no stray cell was turned over): each child's value is
// its candidate's score. Searched in order, the best-scored move comes first and
// sets the best value; if it closes the window the loop stops there, and
// otherwise no later move can move the window, so every move with that score
// joins the list, in generation order.
double settle_on_scores(SearchContext& context, const Candidate* c, int n, int32_t side,
                        double& alpha, double& beta, BestMoves& best_moves) {
  int first = 0;
  for (int i = 1; i < n; ++i)
    if (side == 1 ? c[i].score > c[first].score : c[i].score < c[first].score) first = i;
  const double best = c[first].score;
  if (side == 1) {
    if (best > alpha) alpha = best;
  } else {
    if (best < beta) beta = best;
  }
  if (alpha >= beta) {
    best_moves.squares[best_moves.count++] = static_cast<uint8_t>(c[first].square);
    context.stats.reused_leaves += 1;
    return best;
  }
  for (int i = 0; i < n; ++i)
    if (c[i].score == best)
      best_moves.squares[best_moves.count++] = static_cast<uint8_t>(c[i].square);
  context.stats.reused_leaves += static_cast<uint64_t>(n);
  return best;
}

double search_node(SearchContext& context, Discs& board, int32_t side, int32_t depth, double alpha,
                   double beta, PositionKey key, RootOutcome* root);

double search_children(SearchContext& context, Discs& board, int32_t side, int32_t depth,
                       const Candidate* c, int n, double& alpha, double& beta,
                       BestMoves& best_moves) {
  const int32_t opp = opponent_of(side);
  uint8_t order[64];
  order_candidates(c, n, side, order);
  double best = side == 1 ? -INF : INF;
  for (int k = 0; k < n; ++k) {
    const Candidate& move = c[order[k]];
    apply_move(board, side, move.square, move.flips);
    double v;
    if (depth == 1) {
      ++context.stats.evaluations;
      v = evaluate(board, opp);
    } else {
      v = search_node(context, board, opp, depth - 1, alpha, beta, move.key, nullptr);
    }
    undo_move(board, side, move.square, move.flips);
    const uint8_t square = static_cast<uint8_t>(move.square);
    if (side == 1 ? v > best : v < best) {
      best = v;
      best_moves.count = 0;
      best_moves.squares[best_moves.count++] = square;
    } else if (v == best) {
      best_moves.squares[best_moves.count++] = square;
    }
    if (side == 1) {
      if (v > alpha) alpha = v;
    } else {
      if (v < beta) beta = v;
    }
    if (alpha >= beta) break;
  }
  return best;
}

// A node of depth 1 or more.
double search_node(SearchContext& context, Discs& board, int32_t side, int32_t depth, double alpha,
                   double beta, PositionKey key, RootOutcome* root) {
  const double alpha0 = alpha;
  const double beta0 = beta;
  double stored;
  TableCursor at;
  if (context.table->probe(key, depth, alpha, beta, stored, at)) {
    if (root) {
      root->from_table = true;
      root->table_moves = context.table->moves_at(at);
    }
    return stored;
  }
  Candidate candidates[64];
  uint64_t all_flips;
  const uint64_t stray_before = board.stray;
  // One ply above the leaves, without stray cells, the children are never searched.
  const bool with_keys = depth > 1 || stray_before != 0;
  const int n = generate(context, board, side, key, with_keys, candidates, all_flips);
  if (n == 0) {
    ++context.stats.evaluations;
    return evaluate(board, side);
  }
  count_expansion(context);
  BestMoves best_moves;
  const double best =
      depth == 1 && (stray_before & all_flips) == 0
          ? settle_on_scores(context, candidates, n, side, alpha, beta, best_moves)
          : search_children(context, board, side, depth, candidates, n, alpha, beta, best_moves);
  context.table->store(at, key, best, alpha0, beta0, depth, best_moves.squares,
                       static_cast<uint32_t>(best_moves.count));
  if (root) {
    root->count = best_moves.count;
    for (int i = 0; i < best_moves.count; ++i) root->squares[i] = best_moves.squares[i];
  }
  return best;
}

RootOutcome search_root(SearchContext& context, Discs& board, int32_t side, int32_t depth,
                        double alpha, double beta, PositionKey key) {
  RootOutcome root{};
  if (depth == 0) {
    ++context.stats.evaluations;
    root.value = evaluate(board, side);
    return root;
  }
  root.value = search_node(context, board, side, depth, alpha, beta, key, &root);
  return root;
}

double evaluate_entry(const Discs& board, int32_t side) { return evaluate(board, side); }

// Leaves below a node one ply above them: its number of moves; a side without
// moves passes (one ply) when the other side has some, and a finished game is a
// leaf itself.
uint64_t perft_last_ply(const Discs& board, int32_t side, uint64_t& interior) {
  ++interior;
  const uint64_t legal = mobility_mask(board, side);
  // No move: a pass to a leaf, or the end of the game; one leaf either way.
  return legal ? static_cast<uint64_t>(popcount(legal)) : 1;
}

// Perft is defined on positions of play, boards without stray cells.
uint64_t perft_node(const Discs& board, int32_t side, int depth, uint64_t& interior) {
  if (depth == 0) return 1;
  if (depth == 1) return perft_last_ply(board, side, interior);
  ++interior;
  const uint64_t own = own_discs(board, side);
  const uint64_t other = other_discs(board, side);
  const uint64_t legal = legal_moves(own, other, empty_squares(board));
  const int32_t opp = opponent_of(side);
  if (!legal) {
    if (!mobility_mask(board, opp)) return 1;  // the game is over
    return perft_node(board, opp, depth - 1, interior);
  }
  uint64_t leaves = 0;
  if (depth == 2) {
    // The children are the last ply: count their moves straight from the masks.
    // On a board without stray cells the other side's discs are `other`.
    const uint64_t empty = empty_squares(board);
    for (uint64_t rest = legal; rest; rest &= rest - 1) {
      const int square = lowest_square(rest);
      const uint64_t target = uint64_t{1} << square;
      const uint64_t flips = flip_mask(own, other, square);
      const uint64_t replies = legal_moves(other & ~flips, own | flips | target, empty & ~target);
      ++interior;
      leaves += replies ? static_cast<uint64_t>(popcount(replies)) : 1;
    }
    return leaves;
  }
  for (uint64_t rest = legal; rest; rest &= rest - 1) {
    const int square = lowest_square(rest);
    Discs child = board;
    apply_move(child, side, square, flip_mask(own, other, square));
    leaves += perft_node(child, opp, depth - 1, interior);
  }
  return leaves;
}

}  // namespace
FLIPCORE_ISA_END
}  // namespace flipcore
