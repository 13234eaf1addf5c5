#include <gtest/gtest.h>

#include "helpers.hpp"
#include "rules/evaluate.hpp"
#include "search/search.hpp"

namespace flipcore {
namespace {

using testing::board_with;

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

Board one_side_stuck() { return board_with({{0, 0, 1}, {1, 0, 2}, {2, 0, 2}}); }
Board full_40_24() { return rows_of(3, 7, 1, rows_of(0, 2, 2)); }
Board full_32_32() { return rows_of(4, 7, 1, rows_of(0, 3, 2)); }
Board side1_only() { return board_with({{3, 3, 1}, {4, 3, 1}, {4, 4, 1}}); }

// Values compare with ==: they are exact doubles.
TEST(Evaluate, WorkedValues) {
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
  EXPECT_EQ(count_mobility(discs_of(board_with({{5, 3, 1}, {6, 3, 2}, {7, 3, 2}})), 2), 1);
}

TEST(Evaluate, StrayCellsAreIgnoredByCountsAndBlockBothSides) {
  // A stray between a side 1 disc and an empty square is an opponent disc to side 1.
  const Board b = board_with({{0, 0, 1}, {1, 0, 3}, {7, 7, 2}});
  EXPECT_EQ(count_mobility(discs_of(b), 1), 1);
  EXPECT_EQ(evaluate(discs_of(b), 0),
            evaluate(discs_of(board_with({{0, 0, 1}, {7, 7, 2}})), 0) + 15.0);
}

TEST(Evaluate, PhaseCoefficients) {
  EXPECT_EQ(PHASE_TABLE[0].material, -2.0);
  EXPECT_EQ(PHASE_TABLE[4].mobility, 15.0);
  EXPECT_EQ(PHASE_TABLE[34].position, 5.5);
  EXPECT_EQ(PHASE_TABLE[34].material, 2.25);
  EXPECT_EQ(PHASE_TABLE[64].mobility, 2.0);
  EXPECT_EQ(PHASE_TABLE[64].material, 15.0);
}

}  // namespace
}  // namespace flipcore
