// The minimax search with alpha-beta pruning, as every kernel runs it.
//
// Values are always side 1's: side 1 maximises, side 2 (and any side other than 1)
// minimises, and neither values nor the window are ever negated, so each step
// below has a max form and a min form. One window alpha..beta is shared down the
// tree: a child is given its parent's working window as it stands, and its value
// raises alpha (side 1) or lowers beta (side 2) as soon as it returns. Once
// alpha >= beta the moves not yet searched cannot change the result: cut-off.
// Comparisons are plain double comparisons, false with a NaN: a NaN value is
// neither better than nor equal to the best, and a NaN bound never cuts off.
//
// A node of depth d other than 0 (a node of depth 0 is evaluated and that is all):
//  1. Probe. The table answers the node outright (an exact entry of depth >= d,
//     or a bound that closes the window) or narrows its window. The probe leaves
//     a cursor where the key lives or would go: step 5 stores there without a
//     second walk, unless the children's own stores have moved things since.
//  2. Generate. Every legal move of the side to move, in square order, with the
//     position after it evaluated with the opponent to move (the move's ordering
//     score) as if the move were made and taken back. A side without moves is
//     evaluated and nothing is stored: there is no pass.
//  3. Order. Best score for the side to move first, equal scores in generation
//     order, as a stable sort would leave them; taken one at a time (MovePicker),
//     because a cut-off often ends the loop after the first move or two.
//  4. Search. Each move is made, its child searched at depth d - 1 and the move
//     taken back. A value better than the best restarts the best-move list, an
//     equal one joins it; the bound of the side to move follows; cut-off test.
//  5. Store. The best value, its bound flag against the window the node was given
//     (before the probe narrowed it), the depth and the best moves, whether the
//     loop ran to its end or was cut off.
//
// Identities that spare work without changing a value, a move or an entry:
// - Depth-1 settling. One ply above the leaves a child's value is the evaluation
//   of the position after the move with the opponent to move: its ordering score,
//   as long as making the move again gives back the position that was scored.
//   It does unless the move turns over a stray cell (taking such a move back
//   leaves an opponent disc there, and later moves see it). Without such a flip
//   the node is settled on the scores: the best-scored move comes first and sets
//   the best value; if that closes the window the loop would stop there, and
//   otherwise no later move is better, so none moves the window, and exactly the
//   moves of that score join the list, in generation order.
// - Carried weights. The square-weight difference of a position changes by a
//   move in a way that the move and its flips tell (weight_difference_after).
//   Scoring a move computes its child's difference anyway, so the candidate keeps
//   it and the child starts from it instead of summing weights from scratch. On
//   a board without stray cells only: there making and taking back a move
//   restores the board exactly, so a node's difference holds for all its moves.
// - Carried legal squares. Scoring a move finds both sides' legal squares in the
//   position it leads to; the opponent's are the child's moves, so the candidate
//   keeps them and the child's generation starts from them. On a board without
//   stray cells only, for the same reason.
// - No child keys where the children are never searched: a node settled on its
//   scores, or whose children are leaves, derives none, and a node that is cut
//   off derives only those of the moves it took, and of one more. For the search
//   takes moves one pick ahead: while a move's child is searched, the following
//   move's key is known and the table is already fetching its memory, so that
//   its probe finds it in cache. A key takes its flips a byte at a time from a
//   table made once per search (FlipKeys), and its index hash is mixed once, for
//   that fetch and the probe both.
//
// The root is search_node<true>: the same steps, which also hand back the moves
// (or, on a table answer, the cursor at the entry that holds them) to the caller.
#include <cassert>
#include <limits>
#include <type_traits>

#include "rules/bitboard.hpp"
#include "rules/evaluate.hpp"
#include "rules/moves.hpp"
#include "search/kernel.hpp"
#include "search/keys.hpp"
#include "search/move_list.hpp"

namespace flipcore {
FLIPCORE_ISA_BEGIN
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// A position with its side to move, as one node of the search sees it.
struct Node {
  Discs& discs;     // changed while the node is searched; restored after each child
  int32_t side;
  PositionKey key;  // of discs with side to move
  uint64_t hash;    // the key's index hash in the table
  int32_t weights;  // weight_difference of discs; meaningful when discs.stray == 0
  uint64_t legal;   // the side's legal squares, or MOVES_UNKNOWN
};

// No position has every square legal (some are occupied), so this stands for
// "not known yet".
constexpr uint64_t MOVES_UNKNOWN = ~uint64_t{0};

[[maybe_unused]] bool same_discs(const Discs& a, const Discs& b) {
  return a.side1 == b.side1 && a.side2 == b.side2 && a.stray == b.stray;
}

// The position after a move, built beside the board.
Discs child_of(const Discs& board, int32_t side, int square, uint64_t flips) {
  Discs after = board;
  apply_move(after, side, square, flips);
  return after;
}

void count_expansion(SearchContext& context) {
  if (++context.stats.expanded < context.next_poll) return;
  context.next_poll += context.poll_interval;
  if (context.interrupted && context.interrupted()) throw SearchInterrupted{};
}

// Every legal move of the node, in square order, scored by the evaluation of the
// position it leads to. That position is built beside the board rather than on
// it. Making a move and taking it back would leave the board as it was but for
// one thing: a flipped stray cell would come back as an opponent disc, and the
// later moves' positions must see that, so it is done to the board here. It
// changes neither the legal squares nor the flips of the other moves (both
// depend only on which cells are the side's own, which are empty and which are
// neither), so both are computed once. (flatten: the evaluation inlined here is
// most of the search's time.)
__attribute__((flatten)) void generate(SearchContext& context, const Node& node, MoveList& moves) {
  Discs& board = node.discs;
  const int32_t side = node.side;
  const int32_t opp = opponent_of(side);
  const uint64_t own = own_discs(board, side);
  const uint64_t other = other_discs(board, side);
  const uint64_t all_legal =
      node.legal != MOVES_UNKNOWN ? node.legal : legal_moves(own, other, empty_squares(board));
  assert(all_legal == legal_moves(own, other, empty_squares(board)));
  if (board.stray == 0) {
    // The disc counts before the move, once for all moves: each move's are a
    // step from them.
    const int32_t margin = popcount(own) - popcount(other);
    const int32_t discs = popcount(own | other);
    for (uint64_t legal = all_legal; legal; legal &= legal - 1) {
      const int square = lowest_square(legal);
      const ScoredMove m = score_move(side, own, other, margin, discs, node.weights, square);
      assert(m.score == evaluate(child_of(board, side, square, m.flips), opp));
      moves.push(Candidate{m.score, m.flips, m.replies, m.weights, static_cast<uint8_t>(square)});
    }
  } else {
    for (uint64_t legal = all_legal; legal; legal &= legal - 1) {
      const int square = lowest_square(legal);
      const uint64_t flips = flip_mask(own, other, square);
      const double score = evaluate(child_of(board, side, square, flips), opp);
      if (flips & board.stray) write_side(board, opp, flips & board.stray);
      moves.push(Candidate{score, flips, MOVES_UNKNOWN, 0, static_cast<uint8_t>(square)});
    }
  }
  context.stats.evaluations += static_cast<uint64_t>(moves.size());
}

// Depth-1 settling (see the top of the file): the node's value and best moves
// from the ordering scores alone.
double settle_on_scores(SearchContext& context, const MoveList& moves, int32_t side, double& alpha,
                        double& beta, BestMoves& best_moves) {
  const Candidate& first = moves[moves.best_for(side)];
  const double best = first.score;
  if (side == 1) {
    if (best > alpha) alpha = best;
  } else {
    if (best < beta) beta = best;
  }
  if (alpha >= beta) {
    best_moves.restart(first.square);
    context.stats.reused_leaves += 1;
    return best;
  }
  for (const Candidate& c : moves) best_moves.add_if(c.score == best, c.square);
  context.stats.reused_leaves += static_cast<uint64_t>(moves.size());
  return best;
}

template <bool Root>
using NodeOutcome = std::conditional_t<Root, RootOutcome, double>;

template <bool Root>
NodeOutcome<Root> search_node(SearchContext& context, const FlipKeys& flip_keys, const Node& node,
                              int32_t depth, double alpha, double beta);

// Steps 3 and 4: the children in order, until the window closes. `strays` are the
// node's stray cells as generation found them (it may have turned some into
// opponent discs since); without any, the candidates carry their weights.
double search_children(SearchContext& context, const FlipKeys& flip_keys, const Node& node,
                       int32_t depth, uint64_t strays, const MoveList& moves, double& alpha,
                       double& beta, BestMoves& best_moves) {
  Discs& board = node.discs;
  const int32_t side = node.side;
  const int32_t opp = opponent_of(side);
  const KeySet& keys = context.data->keys;
  const TranspositionTable& table = context.data->table;
  // The key and index hash of the move searched next, and of the one after it
  // (see MovePicker).
  struct Keyed {
    PositionKey key;
    uint64_t hash;
  };
  const auto key_of = [&](const Candidate& c) {
    if (depth == 1) return Keyed{0, 0};  // leaves: never probed
    const PositionKey key = key_after_move(keys, flip_keys, node.key, side, c.square, c.flips);
    const uint64_t hash = table.hash_of(key);
    table.prefetch_hashed(hash);
    return Keyed{key, hash};
  };
  double best = side == 1 ? -INF : INF;
  MovePicker picker(moves, side);
  Keyed keyed = key_of(*picker.following());
  while (!picker.done()) {
    const Candidate& move = picker.next();
    const Keyed child = keyed;
    if (const Candidate* following = picker.following()) keyed = key_of(*following);
    [[maybe_unused]] const Discs before = board;
    apply_move(board, side, move.square, move.flips);
    double v;
    if (depth == 1) {
      ++context.stats.evaluations;
      v = evaluate(board, opp);
    } else {
      // A child whose last stray cell this move turned over starts its weights afresh.
      const int32_t weights = strays == 0        ? move.weights
                              : board.stray == 0 ? weight_difference(board.side1, board.side2)
                                                 : 0;
      v = search_node<false>(context, flip_keys,
                             Node{board, opp, child.key, child.hash, weights, move.replies},
                             depth - 1, alpha, beta);
    }
    undo_move(board, side, move.square, move.flips);
    // Stray cells turned over in the child's subtree come back as discs.
    assert((before.stray != 0 || same_discs(board, before)) &&
           "on a board without stray cells a child leaves the board as it found it");
    if (side == 1 ? v > best : v < best) {
      best = v;
      best_moves.restart(move.square);
    } else if (v == best) {
      best_moves.add(move.square);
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

RootOutcome root_outcome(double value, bool from_table, const BestMoves* moves) {
  RootOutcome root{};
  root.value = value;
  root.from_table = from_table;
  if (moves) {
    root.count = moves->size();
    for (uint32_t i = 0; i < moves->size(); ++i) root.squares[i] = moves->squares()[i];
  }
  return root;
}

// Steps 1 to 5 for a node of depth other than 0.
template <bool Root>
NodeOutcome<Root> search_node(SearchContext& context, const FlipKeys& flip_keys, const Node& node,
                              int32_t depth, double alpha, double beta) {
  assert(depth != 0 && "a node of depth 0 is a leaf, evaluated by its parent");
  assert((node.discs.stray != 0 ||
          node.weights == weight_difference(node.discs.side1, node.discs.side2)) &&
         "the weights carried to a node without stray cells are its own");
  TranspositionTable& table = context.data->table;
  const double alpha0 = alpha;
  const double beta0 = beta;
  double stored;
  TableCursor at;
  if (table.probe_hashed(node.key, node.hash, depth, alpha, beta, stored, at)) {
    if constexpr (Root) {
      RootOutcome answered = root_outcome(stored, true, nullptr);
      answered.at = at;
      return answered;
    } else {
      return stored;
    }
  }
  const uint64_t strays = node.discs.stray;
  MoveList moves;
  generate(context, node, moves);
  if (moves.empty()) {
    ++context.stats.evaluations;
    const double value = strays == 0 ? evaluate_with_weights(node.discs, node.side, node.weights)
                                     : evaluate(node.discs, node.side);
    if constexpr (Root) {
      return root_outcome(value, false, nullptr);
    } else {
      return value;
    }
  }
  count_expansion(context);
  BestMoves best_moves;
  const double best = depth == 1 && (strays & moves.all_flips()) == 0
                          ? settle_on_scores(context, moves, node.side, alpha, beta, best_moves)
                          : search_children(context, flip_keys, node, depth, strays, moves, alpha,
                                            beta, best_moves);
  // Each move joins the list at most once (none does when every child's value is NaN).
  assert(best_moves.size() <= static_cast<uint32_t>(moves.size()));
  table.store(at, node.key, best, alpha0, beta0, depth, best_moves.squares(), best_moves.size());
  if constexpr (Root) {
    return root_outcome(best, false, &best_moves);
  } else {
    return best;
  }
}

}  // namespace

RootOutcome search_root(SearchContext& context, Discs& board, int32_t side, int32_t depth,
                        double alpha, double beta, PositionKey key) {
  if (depth == 0) {
    ++context.stats.evaluations;
    return root_outcome(evaluate(board, side), false, nullptr);
  }
  const Node root{board,
                  side,
                  key,
                  context.data->table.hash_of(key),
                  weight_difference(board.side1, board.side2),
                  MOVES_UNKNOWN};
  // The children's keys are needed from depth 2 on; a shallower search spares
  // the table its making.
  FlipKeys flip_keys;
  if (depth >= 2 || depth < 0) flip_keys = flip_keys_of(context.data->keys);
  return search_node<true>(context, flip_keys, root, depth, alpha, beta);
}

FLIPCORE_ISA_END
}  // namespace flipcore
