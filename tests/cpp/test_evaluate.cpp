/*
 * Checks the evaluation in the kernels this processor runs, first against fixed values, then bit
 * for bit against a plain version over the array board. The plain version takes mobility from the
 * line walk rather than the bitboard code, but reads the same weight table and bonus. The random
 * test also carries the weight difference across legal moves and compares it, and the move's
 * score, with the resulting board evaluated afresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "helpers.hpp"
#include "line_walk.hpp"
#include "rules/evaluate.hpp"
#include "rules_kernels.hpp"
#include "search/search.hpp"

namespace flipcore {
namespace {

using testing::board_with;

// Takes the board by value and returns it, so calls nest: full_40_24 fills rows 0 to 2 for side 2,
// then rows 3 to 7 for side 1.
Board rows_of(int first_row, int last_row, int32_t side, Board b = {}) {
  for (int row = first_row; row <= last_row; ++row)
    for (int col = 0; col < 8; ++col) b[square_of(col, row)] = side;
  return b;
}

struct Case {
  const char* name;
  Board board;
  int32_t side;
  double expected;
};

Board midgame() {
  return board_with({{3, 2, 1}, {2, 3, 1}, {3, 3, 1}, {4, 3, 1}, {3, 4, 1}, {2, 2, 2}, {4, 4, 2}});
}

// Side 1 brackets both discs from (3, 0); side 2 can bracket nothing, as the side 1 disc sits in
// the corner.
Board one_side_stuck() { return board_with({{0, 0, 1}, {1, 0, 2}, {2, 0, 2}}); }
Board full_40_24() { return rows_of(3, 7, 1, rows_of(0, 2, 2)); }
Board full_32_32() { return rows_of(4, 7, 1, rows_of(0, 3, 2)); }
Board side1_only() { return board_with({{3, 3, 1}, {4, 3, 1}, {4, 4, 1}}); }

// Values compare with ==: they are exact doubles.
TEST(Evaluate, WorkedValues) {
  // Scores are from side 1's view whichever side is given. The side only picks whose lack of moves
  // ends the game, and side 0 skips that check: the 40 to 24 board gives 16 + 100000 for sides 1
  // and 2, but for side 0 the ordinary sum, 15 * 16 for material plus a weight difference of 4.
  const Case cases[] = {
      {"empty, side 1", Board{}, 1, 0.0},
      {"empty, side 0", Board{}, 0, 0.0},
      {"centre, side 1", testing::start_board(), 1, 0.0},
      {"centre, side 2", testing::start_board(), 2, 0.0},
      {"midgame, side 0", midgame(), 0, 22.877499999999998},
      {"midgame, side 1", midgame(), 1, 22.877499999999998},
      {"midgame, side 2", midgame(), 2, 22.877499999999998},
      {"side 2 has no move", one_side_stuck(), 2, (1 - 2) - 100000.0},
      {"side 1 can move", one_side_stuck(), 1, 1117.0},
      {"no side given", one_side_stuck(), 0, 1117.0},
      {"full board won by 16", full_40_24(), 1, 16 + 100000.0},
      {"full board, side 2", full_40_24(), 2, 16 + 100000.0},
      {"full board, side 0", full_40_24(), 0, 244.0},
      {"full board drawn", full_32_32(), 1, 0.0},
      {"full board drawn, side 2", full_32_32(), 2, 0.0},
      {"one side only", side1_only(), 1, 3 + 100000.0},
      {"one side only, side 2", side1_only(), 2, 3 + 100000.0},
      {"one side only, side 0", side1_only(), 0, -36.0},
  };
  for (const Kernel* kernel : runnable_kernels()) {
    for (const Case& c : cases) {
      EXPECT_EQ(kernel->evaluate(discs_of(c.board), c.side), c.expected)
          << kernel->name << ": " << c.name;
    }
  }
  // Seven discs give d = 3 / 60 = 0.05: mobility 14.35 * 4 = 57.4, position 9.55 * -3 = -28.65,
  // material -1.9575 * 3 = -5.8725.
  EXPECT_EQ(evaluate(discs_of(midgame()), 0), 57.4 + (-28.65 - 5.8725));
}

TEST(Evaluate, Mobility) {
  const Discs mid = discs_of(midgame());
  EXPECT_EQ(count_mobility(mid, 1), 6);
  EXPECT_EQ(count_mobility(mid, 2), 2);
  EXPECT_EQ(count_mobility(discs_of(one_side_stuck()), 1), 1);
  EXPECT_EQ(count_mobility(discs_of(one_side_stuck()), 2), 0);
  // An own disc right next to an empty square gives nothing; nor does a line of
  // opponent discs running to the edge.
  EXPECT_EQ(count_mobility(discs_of(board_with({{3, 3, 1}, {4, 3, 1}})), 1), 0);
  EXPECT_EQ(count_mobility(discs_of(board_with({{5, 3, 1}, {6, 3, 2}, {7, 3, 2}})), 1), 0);
  // Side 2 plays (4, 3), bracketing the side 1 disc against (6, 3).
  EXPECT_EQ(count_mobility(discs_of(board_with({{5, 3, 1}, {6, 3, 2}, {7, 3, 2}})), 2), 1);
}

TEST(Evaluate, StrayCellsAreIgnoredByCountsAndBlockBothSides) {
  // A stray between a side 1 disc and an empty square is an opponent disc to side 1.
  const Board b = board_with({{0, 0, 1}, {1, 0, 3}, {7, 7, 2}});
  EXPECT_EQ(count_mobility(discs_of(b), 1), 1);
  // With two counted discs d is clamped to 0, where one move of mobility is worth 15; the stray
  // adds nothing to counts or weights.
  EXPECT_EQ(evaluate(discs_of(b), 0),
            evaluate(discs_of(board_with({{0, 0, 1}, {7, 7, 2}})), 0) + 15.0);
}

// The table is indexed by disc count. At 34 discs d = 0.5, so position is 10 - 4.5 = 5.5 and
// material 17 * 0.25 - 2 = 2.25.
TEST(Evaluate, PhaseCoefficients) {
  EXPECT_EQ(PHASE_TABLE[0].material, -2.0);
  EXPECT_EQ(PHASE_TABLE[4].mobility, 15.0);
  EXPECT_EQ(PHASE_TABLE[34].position, 5.5);
  EXPECT_EQ(PHASE_TABLE[34].material, 2.25);
  EXPECT_EQ(PHASE_TABLE[64].mobility, 2.0);
  EXPECT_EQ(PHASE_TABLE[64].material, 15.0);
}

// The evaluation as stated, over the array board, with the line walk's mobility.
double plain_evaluate(const Board& b, int32_t side) {
  int32_t cnt1 = 0, cnt2 = 0, pos1 = 0, pos2 = 0;
  for (int q = 0; q < SQUARES; ++q) {
    const int32_t weight = POSITION_WEIGHTS[row_of(q)][col_of(q)];
    if (b[q] == 1) {
      cnt1 += 1;
      pos1 += weight;
    } else if (b[q] == 2) {
      cnt2 += 1;
      pos2 += weight;
    }
  }
  const int32_t mob1 = __builtin_popcountll(testing::walked_moves(b, 1));
  const int32_t mob2 = __builtin_popcountll(testing::walked_moves(b, 2));
  // A side without a move is scored as if the game were over, even when the other side could still
  // play.
  if (side != 0 && (side == 1 ? mob1 : mob2) == 0) {
    if (cnt1 > cnt2) return static_cast<double>(cnt1 - cnt2) + TERMINAL_BONUS;
    if (cnt1 < cnt2) return static_cast<double>(cnt1 - cnt2) - TERMINAL_BONUS;
    return 0.0;
  }
  double d = (static_cast<double>(cnt1 + cnt2) - 4.0) / 60.0;
  // Fewer than four discs would make d negative: three give -1 / 60.
  d = std::max(d, 0.0);
  d = std::min(d, 1.0);
  const double m = (15.0 - d * 13.0) * static_cast<double>(mob1 - mob2);
  const double p = (10.0 - d * 9.0) * static_cast<double>(pos1 - pos2);
  // The grouping here affects rounding, and results are compared bit for bit, so an algebraically
  // equal rearrangement can fail the test.
  const double q = ((d * 17.0) * d - 2.0) * static_cast<double>(cnt1 - cnt2);
  return m + (p + q);
}

// Position weights of side 1 minus those of side 2, before any phase factor; strays count zero.
int32_t plain_weights(const Board& b) {
  int32_t sum = 0;
  for (int q = 0; q < SQUARES; ++q)
    sum += (b[q] == 1 ? 1 : b[q] == 2 ? -1 : 0) * POSITION_WEIGHTS[row_of(q)][col_of(q)];
  return sum;
}

// Stricter than ==, which takes 0.0 and -0.0 as equal.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Bit for bit on random boards, stray cells included, in every kernel: the
// evaluation from scratch, and from a weight difference carried over a move as
// the search carries it.
TEST(Evaluate, EveryKernelMatchesThePlainEvaluation) {
  const std::vector<const testing::RulesKernel*> kernels = testing::runnable_rules_kernels();
  // The loop below uses k as an index into both lists, so they must agree in length and order.
  ASSERT_EQ(kernels.size(), runnable_kernels().size());
  std::mt19937 rng(5);
  int finishing_moves = 0;  // moves after which the opponent has none
  for (int trial = 0; trial < 1500; ++trial) {
    const Board b = testing::random_board(rng, trial);
    const Discs d = discs_of(b);
    for (size_t k = 0; k < kernels.size(); ++k) {
      const testing::RulesKernel& rules = *kernels[k];
      const int32_t weights = rules.weight_difference(d.side1, d.side2);
      ASSERT_EQ(weights, plain_weights(b)) << rules.name << ", trial " << trial;
      for (int32_t side : {0, 1, 2}) {
        const double expected = plain_evaluate(b, side);
        ASSERT_PRED2(same_bits, runnable_kernels()[k]->evaluate(d, side), expected)
            << rules.name << ", trial " << trial << ", side " << side;
        ASSERT_PRED2(same_bits, rules.evaluate_with_weights(d, side, weights), expected);
      }
      if (d.stray != 0) continue;  // weights are carried only over boards without strays
      for (int32_t mover : {1, 2}) {
        const uint64_t own = own_discs(d, mover);
        const uint64_t opp = other_discs(d, mover);
        const int32_t margin = popcount(own) - popcount(opp);
        const int32_t discs = popcount(own | opp);
        for (uint64_t moves = rules.legal_moves(own, opp, empty_squares(d)); moves;
             moves &= moves - 1) {
          const int q = lowest_square(moves);
          const uint64_t flips = rules.flip_mask(own, opp, q);
          Board after = b;
          after[q] = mover;
          // Plays the move on the array board, so that the carried weights can be held against a
          // full recount.
          for (uint64_t f = flips; f; f &= f - 1) after[lowest_square(f)] = mover;
          const int32_t carried = rules.weight_difference_after(weights, mover, q, flips);
          ASSERT_EQ(carried, plain_weights(after)) << rules.name << ", trial " << trial;
          // The opponent moves next, so it is their lack of a reply that brings in the finished
          // score.
          const double expected = plain_evaluate(after, opponent_of(mover));
          ASSERT_PRED2(same_bits,
                       rules.evaluate_with_weights(discs_of(after), opponent_of(mover), carried),
                       expected);
          // The same move scored as generation scores it.
          const ScoredMove scored = rules.score_move(mover, own, opp, margin, discs, weights, q);
          ASSERT_PRED2(same_bits, scored.score, expected)
              << rules.name << ", trial " << trial << ", move " << q;
          ASSERT_EQ(scored.flips, flips);
          ASSERT_EQ(scored.weights, carried);
          const Discs child = discs_of(after);
          const uint64_t replies =
              rules.legal_moves(own_discs(child, opponent_of(mover)),
                                other_discs(child, opponent_of(mover)), empty_squares(child));
          ASSERT_EQ(scored.replies, replies);
          finishing_moves += replies == 0;
        }
      }
    }
  }
  EXPECT_GT(finishing_moves, 0) << "no move ended the game: the finished scores went untested";
}

}  // namespace
}  // namespace flipcore
