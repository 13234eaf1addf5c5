/*
 * Checks the move rules against a slow, literal reference: walked_flips walks the lines from a
 * square on a plain Board, and the bitboard code must flip the same squares. Hand-made positions
 * pin down single rules first, then random boards compare try_move, undo_move, apply_move,
 * count_mobility and every runnable kernel with the walk. A Board is turned into Discs by discs_of
 * before each move, since the moves change Discs in place. The last test expects the assertions of
 * a debug build to stop calls that break a precondition.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "helpers.hpp"
#include "line_walk.hpp"
#include "rules/evaluate.hpp"
#include "rules/moves.hpp"
#include "rules_kernels.hpp"
#include "search/try_move.hpp"

namespace flipcore {
namespace {

using testing::board_with;

using testing::mask_of;
using testing::walked_flips;

// The rules do not depend on keys; moves are tried under the all-zero set.
const KeySet NO_KEYS{};

// Built around side 1 playing the empty (2,2), with entries given as column, row, side. East,
// (3,2) and (4,2) are closed by (5,2); south, (2,3) by (2,4); north-west, (1,1) by (0,0). North,
// (2,1) is followed by the empty (2,0), so that run must not flip.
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
  // The vector compares order as well as content: east first, then south, then north-west. The
  // mask checks below lose that order.
  EXPECT_EQ(walked_flips(b, 1, 2, 2),
            (std::vector<int>{square_of(3, 2), square_of(4, 2), square_of(2, 3), square_of(1, 1)}));
  Discs d = discs_of(b);
  const MoveOutcome out = try_move(NO_KEYS, d, 1, square_of(2, 2), 0);
  ASSERT_TRUE(out.legal);
  EXPECT_EQ(out.flips, mask_of(walked_flips(b, 1, 2, 2)));
  // Four of the five side 2 discs flip, so the whole side 2 mask must be the one bit of (2,1).
  EXPECT_EQ(d.side2, uint64_t{1} << square_of(2, 1)) << "(2,1) stays with side 2";
  // Mobility is counted on a fresh discs_of(b), because d already carries the move. For example,
  // (1,0) is legal through (1,1) down to (1,2), and (3,4) through (2,3) up to (1,2).
  EXPECT_EQ(mobility_mask(discs_of(b), 1),
            mask_of({square_of(1, 0), square_of(3, 0), square_of(2, 2), square_of(3, 4)}));
}

TEST(Rules, IllegalMovesChangeNothing) {
  const Board b = flip_order_board();
  // Four ways to be illegal: a square held by side 2, one held by side 1, an empty square with no
  // neighbours, and the empty (6,2), whose only neighbour (5,2) is the mover's own disc with
  // nothing in between.
  for (int q : {square_of(3, 2), square_of(0, 0), square_of(7, 7), square_of(6, 2)}) {
    Discs d = discs_of(b);
    const MoveOutcome out = try_move(NO_KEYS, d, 1, q, 0x1234);
    EXPECT_FALSE(out.legal) << q;
    // An illegal move hands back the key it was given, so a caller can go on with it unchanged.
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
  // From (0,0) the run east leaves the board without meeting side 1. On the diagonal the gap at
  // (2,2) ends the run, even though side 1 stands further along at (4,4).
  EXPECT_TRUE(walked_flips(b, 1, 0, 0).empty());
  Discs d = discs_of(b);
  EXPECT_FALSE(try_move(NO_KEYS, d, 1, square_of(0, 0), 0).legal);
  EXPECT_EQ(count_mobility(discs_of(b), 1), 0);
}

TEST(Rules, OpponentOf) {
  EXPECT_EQ(opponent_of(1), 2);
  EXPECT_EQ(opponent_of(2), 1);
  // Any value other than 1 maps to 1 here, the empty cell's 0 included.
  EXPECT_EQ(opponent_of(0), 1);
}

// Random boards, stray values included: making and taking back a move writes
// exactly the walked flips, and restores a board of 0, 1 and 2 cells.
TEST(Rules, MovesWriteTheWalkedFlips) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 1500; ++trial) {
    const Board b = testing::random_board(rng, trial);
    // Undo cannot bring back a stray that was flipped, so on these trials the comparison with the
    // original board is left out.
    const bool strays = trial % 3 == 0;
    for (int32_t mover : {1, 2}) {
      int legal = 0;
      for (int q = 0; q < 64; ++q) {
        const std::vector<int> expected = walked_flips(b, mover, col_of(q), row_of(q));
        Discs d = discs_of(b);
        const MoveOutcome out = try_move(NO_KEYS, d, mover, q, 99);
        ASSERT_EQ(out.flips, mask_of(expected)) << "trial " << trial << " square " << q;
        ASSERT_EQ(out.legal, !expected.empty());
        if (!out.legal) {
          // The board is compared after a round trip through discs_of, not with b itself, so the
          // check also holds for boards with stray values.
          ASSERT_EQ(board_of(d), board_of(discs_of(b)));
          continue;
        }
        ++legal;
        Board after = b;
        after[q] = mover;
        // The expected board is built cell by cell from the walk, independently of the masks under
        // test.
        for (int f : expected) after[f] = mover;
        ASSERT_EQ(board_of(d), board_of(discs_of(after)));
        undo_move(d, mover, q, out.flips);
        if (!strays) {
          ASSERT_EQ(board_of(d), b);
        }
        // The flips reported by try_move must be enough for apply_move to reach the same board
        // from a fresh copy, which ties the two ways of making a move together.
        Discs again = discs_of(b);
        apply_move(again, mover, q, out.flips);
        ASSERT_EQ(board_of(again), board_of(discs_of(after)));
      }
      // The number of squares try_move accepted must equal the mobility count, so the two cannot
      // disagree about what is legal.
      ASSERT_EQ(count_mobility(discs_of(b), mover), legal);
    }
  }
}

// Every kernel's legal squares (one side, and both sides in one fill) and flips
// against the line walk, on every square of boards from empty to full.
TEST(Rules, EveryKernelAgreesWithTheLineWalk) {
  const std::vector<const testing::RulesKernel*> kernels = testing::runnable_rules_kernels();
  ASSERT_FALSE(kernels.empty());
  std::mt19937 rng(11);
  for (int trial = 0; trial < 3000; ++trial) {
    const Board b = testing::random_board(rng, trial);
    const Discs d = discs_of(b);
    const uint64_t empty = empty_squares(d);
    // Index 0 holds side 1's legal squares and index 1 side 2's, hence walked[mover - 1] below.
    const uint64_t walked[2] = {testing::walked_moves(b, 1), testing::walked_moves(b, 2)};
    for (const testing::RulesKernel* kernel : kernels) {
      const MovePair pair =
          kernel->legal_moves_pair(d.side1, other_discs(d, 1), d.side2, other_discs(d, 2), empty);
      ASSERT_EQ(pair.first, walked[0]) << kernel->name << ", trial " << trial;
      ASSERT_EQ(pair.second, walked[1]) << kernel->name << ", trial " << trial;
      for (int32_t mover : {1, 2}) {
        const uint64_t own = own_discs(d, mover);
        const uint64_t opp = other_discs(d, mover);
        ASSERT_EQ(kernel->legal_moves(own, opp, empty), walked[mover - 1])
            << kernel->name << ", trial " << trial << ", side " << mover;
        // Each step clears the lowest set bit, so every empty square is visited once. Taken
        // squares are left out because flip_mask requires an empty target.
        for (uint64_t rest = empty; rest; rest &= rest - 1) {
          const int q = lowest_square(rest);
          ASSERT_EQ(kernel->flip_mask(own, opp, q),
                    mask_of(walked_flips(b, mover, col_of(q), row_of(q))))
              << kernel->name << ", trial " << trial << ", side " << mover << ", square " << q;
        }
      }
    }
  }
}

// The stray 3 on (1,0) is flipped along with the side 2 disc on (2,0) when side 1 plays (3,0).
// Taking the move back writes 2 on both, as the flip mask does not record what a square held
// before.
TEST(Rules, UndoWritesTheOpponentOnFlippedStrays) {
  const Board b = board_with({{0, 0, 1}, {1, 0, 3}, {2, 0, 2}});
  Discs d = discs_of(b);
  const MoveOutcome out = try_move(NO_KEYS, d, 1, square_of(3, 0), 0);
  ASSERT_TRUE(out.legal);
  undo_move(d, 1, square_of(3, 0), out.flips);
  EXPECT_EQ(board_of(d), board_with({{0, 0, 1}, {1, 0, 2}, {2, 0, 2}}));
}

// Debug builds stop at a broken invariant instead of corrupting the board.
TEST(RulesDeathTest, DebugBuildsCheckTheInvariants) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out";
#else
  const Discs start = discs_of(flip_order_board());  // side 1 may play (2,2)
  const int target = square_of(2, 2);
  // These are the correct flips for the target, so each case below breaks just one precondition.
  const uint64_t flips = collect_flips(start, 1, target);
  const uint64_t own_disc = uint64_t{1} << square_of(0, 0);
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so everything a case needs
    // comes in as arguments. Discs is passed by value, which lets a case spoil its copy without
    // touching start.
    void (*run)(Discs d, int target, uint64_t flips, uint64_t own_disc);
  };
  const Case cases[] = {
      {"move onto a taken square",
       [](Discs d, int, uint64_t f, uint64_t) { apply_move(d, 1, square_of(0, 0), f); }},
      {"flipping an own disc",
       [](Discs d, int t, uint64_t f, uint64_t own) { apply_move(d, 1, t, f | own); }},
      {"taking back a move never made",
       [](Discs d, int t, uint64_t f, uint64_t) { undo_move(d, 1, t, f); }},
      {"flips of a taken square",
       [](Discs d, int, uint64_t, uint64_t) {
         (void)flip_mask(d.side1, d.side2, square_of(0, 0));
       }},
      {"a square held twice",
       [](Discs d, int, uint64_t, uint64_t own) {
         // The own disc on (0,0) now belongs to both sides, which breaks the rule that a square
         // has one holder.
         d.side2 |= own;
         (void)evaluate(d, 1);
       }},
      {"a stray on a disc",
       [](Discs d, int t, uint64_t, uint64_t own) {
         d.stray |= own;
         (void)collect_flips(d, 1, t);
       }},
  };
  // EXPECT_DEATH runs each case in a child process, so the loop goes on after an abort. The
  // pattern must match the message that assert prints.
  for (const Case& c : cases)
    EXPECT_DEATH(c.run(start, target, flips, own_disc), "Assertion") << c.name;
#endif
}

}  // namespace
}  // namespace flipcore
