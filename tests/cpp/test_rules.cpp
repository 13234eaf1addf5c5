#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "helpers.hpp"
#include "rules/directions.hpp"
#include "rules/evaluate.hpp"
#include "rules/moves.hpp"
#include "search/try_move.hpp"

namespace flipcore {
namespace {

using testing::board_with;

// The rules do not depend on keys; moves are tried under the all-zero set.
const KeySet NO_KEYS{};

// A plain walk of one line at a time over the array board: the rules as stated,
// to hold the bitboard code against.
std::vector<int> walked_flips(const Board& b, int32_t mover, int col, int row) {
  std::vector<int> flips;
  if (b[square_of(col, row)] != 0) return flips;
  for (const Direction& d : DIRECTIONS) {
    std::vector<int> run;
    int x = col + d.dcol, y = row + d.drow;
    while (x >= 0 && x < 8 && y >= 0 && y < 8 && b[square_of(x, y)] != 0 &&
           b[square_of(x, y)] != mover) {
      run.push_back(square_of(x, y));
      x += d.dcol;
      y += d.drow;
    }
    if (x >= 0 && x < 8 && y >= 0 && y < 8 && b[square_of(x, y)] == mover)
      flips.insert(flips.end(), run.begin(), run.end());
  }
  return flips;
}

uint64_t mask_of(const std::vector<int>& squares) {
  uint64_t m = 0;
  for (int q : squares) m |= uint64_t{1} << q;
  return m;
}

Board flip_order_board() {
  return board_with({{0, 0, 1},
                     {1, 2, 1},
                     {5, 2, 1},
                     {2, 4, 1},
                     {1, 1, 2},
                     {2, 1, 2},
                     {3, 2, 2},
                     {4, 2, 2},
                     {2, 3, 2}});
}

TEST(Rules, FlipsOfTheWorkedPosition) {
  const Board b = flip_order_board();
  EXPECT_EQ(walked_flips(b, 1, 2, 2),
            (std::vector<int>{square_of(3, 2), square_of(4, 2), square_of(2, 3), square_of(1, 1)}));
  Discs d = discs_of(b);
  const MoveOutcome out = try_move(NO_KEYS, d, 1, square_of(2, 2), 0);
  ASSERT_TRUE(out.legal);
  EXPECT_EQ(out.flips, mask_of(walked_flips(b, 1, 2, 2)));
  EXPECT_EQ(d.side2, uint64_t{1} << square_of(2, 1)) << "(2,1) stays with side 2";
  EXPECT_EQ(mobility_mask(discs_of(b), 1),
            mask_of({square_of(1, 0), square_of(3, 0), square_of(2, 2), square_of(3, 4)}));
}

TEST(Rules, IllegalMovesChangeNothing) {
  const Board b = flip_order_board();
  for (int q : {square_of(3, 2), square_of(0, 0), square_of(7, 7), square_of(6, 2)}) {
    Discs d = discs_of(b);
    const MoveOutcome out = try_move(NO_KEYS, d, 1, q, 0x1234);
    EXPECT_FALSE(out.legal) << q;
    EXPECT_EQ(out.key, 0x1234u);
    EXPECT_EQ(out.flips, 0u);
    EXPECT_EQ(board_of(d), b);
  }
}

TEST(Rules, RunsToTheEdgeOrToAnEmptySquareDoNotBracket) {
  // Side 2 discs from (1,0) to the right edge; and (1,1) followed by an empty (2,2).
  const Board b = board_with({{1, 0, 2},
                              {2, 0, 2},
                              {3, 0, 2},
                              {4, 0, 2},
                              {5, 0, 2},
                              {6, 0, 2},
                              {7, 0, 2},
                              {1, 1, 2},
                              {4, 4, 1}});
  EXPECT_TRUE(walked_flips(b, 1, 0, 0).empty());
  Discs d = discs_of(b);
  EXPECT_FALSE(try_move(NO_KEYS, d, 1, square_of(0, 0), 0).legal);
  EXPECT_EQ(count_mobility(discs_of(b), 1), 0);
}

TEST(Rules, OpponentOf) {
  EXPECT_EQ(opponent_of(1), 2);
  EXPECT_EQ(opponent_of(2), 1);
  EXPECT_EQ(opponent_of(0), 1);
}

// Random boards, stray values included: the bitboard flips and mobility agree with
// the line walk on every square, and making and taking back a move restores a
// board of 0, 1 and 2 cells.
TEST(Rules, BitboardsAgreeWithTheLineWalk) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 3000; ++trial) {
    Board b{};
    const bool strays = trial % 3 == 0;
    for (int q = 0; q < 64; ++q) {
      const int r = static_cast<int>(rng() % 10);
      b[q] = r < 4 ? 0 : r < 7 ? 1 : r < 9 || !strays ? 2 : (rng() % 2 ? 3 : -1);
    }
    for (int32_t mover : {1, 2}) {
      int legal = 0;
      for (int q = 0; q < 64; ++q) {
        const std::vector<int> expected = walked_flips(b, mover, col_of(q), row_of(q));
        Discs d = discs_of(b);
        const MoveOutcome out = try_move(NO_KEYS, d, mover, q, 99);
        ASSERT_EQ(out.flips, mask_of(expected)) << "trial " << trial << " square " << q;
        ASSERT_EQ(out.legal, !expected.empty());
        if (!out.legal) continue;
        ++legal;
        Board after = b;
        after[q] = mover;
        for (int f : expected) after[f] = mover;
        ASSERT_EQ(board_of(d), board_of(discs_of(after)));
        undo_move(d, mover, q, out.flips);
        if (!strays) {
          ASSERT_EQ(board_of(d), b);
        }
        Discs again = discs_of(b);
        apply_move(again, mover, q, out.flips);
        ASSERT_EQ(board_of(again), board_of(discs_of(after)));
      }
      ASSERT_EQ(count_mobility(discs_of(b), mover), legal);
    }
  }
}

TEST(Rules, UndoWritesTheOpponentOnFlippedStrays) {
  const Board b = board_with({{0, 0, 1}, {1, 0, 3}, {2, 0, 2}});
  Discs d = discs_of(b);
  const MoveOutcome out = try_move(NO_KEYS, d, 1, square_of(3, 0), 0);
  ASSERT_TRUE(out.legal);
  undo_move(d, 1, square_of(3, 0), out.flips);
  EXPECT_EQ(board_of(d), board_with({{0, 0, 1}, {1, 0, 2}, {2, 0, 2}}));
}

}  // namespace
}  // namespace flipcore
