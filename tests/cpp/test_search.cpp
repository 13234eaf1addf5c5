/*
 * Tests the search from its entry point down to the single kernels. The search helper turns a
 * Board into Discs, runs minimax on the caller's AiData and checks that the board is restored;
 * since the table lives in that AiData, a second call on it meets the entries of the first. Fixed
 * values, openings and entry counts pin down the start position, while other tests cover stored
 * results, windows and agreement between kernels. The interrupt test shares state through globals,
 * because its polls are plain functions, and it needs its two runs in the given order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "helpers.hpp"
#include "rules/evaluate.hpp"
#include "rules/moves.hpp"
#include "search/search.hpp"

namespace flipcore {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// With the default infinite bounds no value falls outside the window, so the root result is exact.
// Pass the same AiData again to let stored entries answer, or a fresh one for an independent
// search.
SearchResult search(AiData& data, const Board& board, int32_t side, int32_t depth,
                    double alpha = -INF, double beta = INF) {
  SearchContext context;
  context.data = &data;
  Discs d = discs_of(board);
  SearchResult result =
      minimax(context, d, side, depth, alpha, beta, position_key(data.keys, d, side));
  EXPECT_EQ(board_of(d), board_of(discs_of(board))) << "the board comes back";
  return result;
}

// The lists are compared in order, row by row from the top. Side 2's openings are side 1's
// mirrored left to right, column c becoming 7 - c: (3,2) gives (4,2) and (5,4) gives (2,4).
const std::vector<Move> SIDE1_OPENINGS = {{3, 2}, {2, 3}, {5, 4}, {4, 5}};
const std::vector<Move> SIDE2_OPENINGS = {{4, 2}, {5, 3}, {2, 4}, {3, 5}};

TEST(Search, StartPosition) {
  struct Case {
    int32_t depth;
    double value;
    uint64_t entries;
  };
  // The entries follow the interior nodes, as leaves store nothing: 1 for depth 1, 1 + 4 = 5 for
  // depth 2 and 1 + 4 + 12 = 17 for depth 3. Depth 4 would give 1 + 4 + 12 + 56 = 73 if every node
  // were searched and had its own key; 71 are stored.
  const Case cases[] = {
      {1, -35.53583333333333, 1},
      {2, -14.566666666666666, 5},
      {3, 8.527499999999996, 17},
      {4, -5.617777777777775, 71},
  };
  for (const Case& c : cases) {
    AiData data = testing::seeded_ai_data(1);
    const SearchResult r = search(data, testing::start_board(), 1, c.depth);
    EXPECT_EQ(r.value, c.value) << "depth " << c.depth;
    EXPECT_EQ(r.moves, SIDE1_OPENINGS);
    EXPECT_EQ(data.table.size(), c.entries);
    AiData other = testing::seeded_ai_data(1);
    const SearchResult r2 = search(other, testing::start_board(), 2, c.depth);
    // Values are scored from one fixed side, not from the side to move. Mirroring the start
    // position swaps the sides, so the value changes its sign; scoring for the mover would give
    // the same value twice.
    EXPECT_EQ(r2.value, -c.value);
    EXPECT_EQ(r2.moves, SIDE2_OPENINGS);
  }
  AiData data = testing::seeded_ai_data(1);
  search(data, testing::start_board(), 1, 1);
  const TableEntry root = *data.table.lookup(position_key(data.keys, testing::start_board(), 1));
  EXPECT_EQ(root.flag, 'E');
  EXPECT_EQ(root.depth, 1);
}

TEST(Search, DepthZeroAndNoMoveTouchNothing) {
  AiData data = testing::seeded_ai_data(2);
  const Board start = testing::start_board();
  // A bait: an exact entry of depth 5 for the root, deep enough to answer. If depth 0 looked in
  // the table, the result would be 99 instead of the evaluation 0.
  data.table.put(position_key(data.keys, start, 1), 99.0, 'E', 5, nullptr, 0);
  const SearchResult leaf = search(data, start, 1, 0);
  EXPECT_EQ(leaf.value, 0.0);
  EXPECT_TRUE(leaf.moves.empty());
  // On an empty board neither side can move, so the search ends with no moves even at depth 3 and
  // adds no entry.
  const SearchResult stuck = search(data, Board{}, 1, 3);
  EXPECT_EQ(stuck.value, 0.0);
  EXPECT_TRUE(stuck.moves.empty());
  EXPECT_EQ(data.table.size(), 1u);
}

TEST(Search, StoredResultsAnswerLaterCalls) {
  AiData data = testing::seeded_ai_data(3);
  const Board start = testing::start_board();
  const SearchResult deep = search(data, start, 1, 3);
  const uint64_t entries = data.table.size();
  // The same depth or a smaller one, in any window, comes from the root entry.
  for (int32_t depth : {3, 2, 1}) {
    // The window 100 to 200 lies far above the stored value, so a new search could return only a
    // bound. A fresh depth 2 search gives about -14.57 in StartPosition, yet here the depth 3
    // value, about 8.53, must come back.
    const SearchResult again = search(data, start, 1, depth, 100, 200);
    EXPECT_EQ(again.value, deep.value);
    EXPECT_EQ(again.moves, deep.moves);
  }
  EXPECT_EQ(data.table.size(), entries);
  // The stored depth 3 is too shallow for a depth 4 request, so the root is searched again and its
  // entry takes the new depth.
  search(data, start, 1, 4);
  EXPECT_EQ(data.table.lookup(position_key(data.keys, start, 1))->depth, 4);
}

// With alpha equal to beta no value can lie strictly between them, so no node can prove an exact
// result.
TEST(Search, ClosedWindowStoresOnlyBounds) {
  AiData data = testing::seeded_ai_data(4);
  search(data, testing::start_board(), 1, 4, 1.0, 1.0);
  data.table.for_each(
      [](PositionKey, double, uint8_t flag, int32_t, const MovesView&) { EXPECT_NE(flag, 'E'); });
}

// Random positions (see helpers.hpp): every kernel this processor runs gives the
// same value bits, moves and table.
struct Snapshot {
  // Kept as bits because == on doubles would take 0.0 and -0.0 as equal and a NaN as different
  // from itself.
  uint64_t value_bits;
  std::vector<Move> moves;
  std::vector<std::pair<PositionKey, TableEntry>> table;
};

// Calls the kernel directly, so the caller decides which one runs. Each run starts from an empty
// table under the keys of the same seed; otherwise keys and entries could not be compared between
// kernels.
Snapshot run_kernel(const Kernel& kernel, const Board& board, int32_t side, int32_t depth,
                    double alpha, double beta) {
  AiData data = testing::seeded_ai_data(5);
  SearchContext context;
  context.data = &data;
  Discs d = discs_of(board);
  const RootOutcome root =
      kernel.search(context, d, side, depth, alpha, beta, position_key(data.keys, d, side));
  const TranspositionTable& table = data.table;
  Snapshot s;
  std::memcpy(&s.value_bits, &root.value, 8);
  for (uint32_t i = 0; i < root.count; ++i)
    s.moves.push_back({col_of(root.squares[i]), row_of(root.squares[i])});
  table.for_each([&](PositionKey key, double, uint8_t, int32_t, const MovesView&) {
    s.table.emplace_back(key, *table.lookup(key));
  });
  return s;
}

TEST(Search, KernelsAgree) {
  const std::vector<const Kernel*> kernels = runnable_kernels();
  if (kernels.size() < 2) GTEST_SKIP() << "only the portable kernel runs here";
  std::mt19937 rng(11);
  // The NaN bound makes every ordered comparison with alpha false, so kernels must also agree on
  // which way their comparisons are written.
  const double windows[][2] = {{-INF, INF}, {-20, 20}, {5, 5}, {std::nan(""), INF}};
  for (int trial = 0; trial < 120; ++trial) {
    const Board b = testing::random_position(rng, 4 + static_cast<int>(rng() % 50), trial % 4 == 0);
    const int32_t side = 1 + trial % 2;
    // Depth and window both follow trial % 4, so they go in fixed pairs: trial 6 searches for side
    // 1 at depth 3 in the window {5, 5}.
    const int32_t depth = 1 + trial % 4;
    const double* w = windows[trial % 4];
    const Snapshot expected = run_kernel(*kernels[0], b, side, depth, w[0], w[1]);
    for (size_t k = 1; k < kernels.size(); ++k) {
      const Snapshot got = run_kernel(*kernels[k], b, side, depth, w[0], w[1]);
      ASSERT_EQ(got.value_bits, expected.value_bits) << kernels[k]->name << " trial " << trial;
      ASSERT_EQ(got.moves, expected.moves);
      ASSERT_EQ(got.table.size(), expected.table.size());
      // Entries are compared by position, so the visiting order must agree too, not just the set
      // of keys.
      for (size_t i = 0; i < got.table.size(); ++i) {
        ASSERT_EQ(got.table[i].first, expected.table[i].first);
        ASSERT_EQ(got.table[i].second.flag, expected.table[i].second.flag);
        ASSERT_EQ(got.table[i].second.depth, expected.table[i].second.depth);
        ASSERT_EQ(got.table[i].second.moves, expected.table[i].second.moves);
      }
    }
  }
}

TEST(Perft, StartPositionOnEveryKernel) {
  // The index is the depth: one position at depth 0, then the four openings at depth 1.
  const uint64_t expected[] = {1, 4, 12, 56, 244, 1396, 8200, 55092, 390216, 3005288};
  for (const Kernel* kernel : runnable_kernels()) {
    for (int depth = 0; depth <= 9; ++depth) {
      uint64_t interior = 0;
      EXPECT_EQ(kernel->perft(discs_of(testing::start_board()), 1, depth, interior),
                expected[depth])
          << kernel->name << " depth " << depth;
    }
  }
}

// Interrupting at the n-th poll leaves exactly the entries that an uninterrupted
// search has stored by that poll: nothing half-written, nothing lost.
const TranspositionTable* watched_table;
// Counts down to the poll that acts. Both polls test for exactly 0, so later calls, which make it
// negative, do nothing more.
int polls_left;
// Outlives one pass of the loop in the test below, which is how the second run gets at the first
// run's entries.
std::vector<std::pair<PositionKey, TableEntry>> snapshot;

std::vector<std::pair<PositionKey, TableEntry>> contents(const TranspositionTable& table) {
  std::vector<std::pair<PositionKey, TableEntry>> out;
  table.for_each([&](PositionKey key, double, uint8_t, int32_t, const MovesView&) {
    out.emplace_back(key, *table.lookup(key));
  });
  return out;
}

bool interrupt_at_last_poll() { return --polls_left == 0; }

bool snapshot_at_last_poll() {
  // Copies the table in the middle of the search, at the same poll where the other function
  // interrupts.
  if (--polls_left == 0) snapshot = contents(*watched_table);
  return false;
}

TEST(Search, InterruptLeavesOnlyCompleteEntries) {
  // The interrupting run must come first, as the second run compares itself with the snapshot it
  // leaves.
  for (bool (*poll)() : {&interrupt_at_last_poll, &snapshot_at_last_poll}) {
    AiData data = testing::seeded_ai_data(6);
    const TranspositionTable& table = data.table;
    watched_table = &table;
    polls_left = 5;
    SearchContext context;
    context.data = &data;
    context.interrupted = poll;
    // Both are set, so the first poll is due at 50 as well as the later ones being 50 apart. The
    // fifth poll then falls well inside a depth 7 search.
    context.poll_interval = context.next_poll = 50;
    Discs d = discs_of(testing::start_board());
    if (poll == &interrupt_at_last_poll) {
      EXPECT_THROW(minimax(context, d, 1, 7, -INF, INF, position_key(data.keys, d, 1)),
                   SearchInterrupted);
      snapshot = contents(table);
    } else {
      // A copy, because the poll overwrites snapshot during the search that follows.
      const auto interrupted = snapshot;
      minimax(context, d, 1, 7, -INF, INF, position_key(data.keys, d, 1));
      // Two empty tables would agree trivially, so something must have been stored by the fifth
      // poll.
      ASSERT_GT(snapshot.size(), 0u);
      ASSERT_EQ(snapshot.size(), interrupted.size());
      for (size_t i = 0; i < snapshot.size(); ++i) {
        EXPECT_EQ(snapshot[i].first, interrupted[i].first);
        EXPECT_EQ(snapshot[i].second.value, interrupted[i].second.value);
        EXPECT_EQ(snapshot[i].second.flag, interrupted[i].second.flag);
        EXPECT_EQ(snapshot[i].second.moves, interrupted[i].second.moves);
      }
    }
  }
}

}  // namespace
}  // namespace flipcore
