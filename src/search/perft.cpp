// Perft: the number of leaves of the game tree to a fixed depth, the standard
// check of move generation and of its speed. Part of every kernel.
#include "rules/bitboard.hpp"
#include "rules/evaluate.hpp"
#include "rules/moves.hpp"
#include "search/kernel.hpp"

namespace flipcore {
FLIPCORE_ISA_BEGIN
namespace {

// Leaves below a node one ply above them: its number of moves; a side without
// moves passes (one ply) when the other side has some, and a finished game is a
// leaf itself.
uint64_t perft_last_ply(const Discs& board, int32_t side, uint64_t& interior) {
  ++interior;
  const uint64_t legal = mobility_mask(board, side);
  // No move: a pass to a leaf, or the end of the game; one leaf either way.
  return legal ? static_cast<uint64_t>(popcount(legal)) : 1;
}

}  // namespace

// Perft is defined on positions of play, boards without stray cells.
uint64_t perft(const Discs& board, int32_t side, int depth, uint64_t& interior) {
  if (depth == 0) return 1;
  if (depth == 1) return perft_last_ply(board, side, interior);
  ++interior;
  const uint64_t own = own_discs(board, side);
  const uint64_t other = other_discs(board, side);
  const uint64_t legal = legal_moves(own, other, empty_squares(board));
  const int32_t opp = opponent_of(side);
  if (!legal) {
    if (!mobility_mask(board, opp)) return 1;  // the game is over
    return perft(board, opp, depth - 1, interior);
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
    leaves += perft(child, opp, depth - 1, interior);
  }
  return leaves;
}

FLIPCORE_ISA_END
}  // namespace flipcore
