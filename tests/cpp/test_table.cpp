#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "search/table.hpp"

namespace flipcore {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
const double NaN = std::nan("");

struct Window {
  double alpha, beta;
};

// Probes `table` for key 1 at `depth` with a window; reports hit, value and the
// window that a miss leaves.
struct ProbeOutcome {
  bool hit;
  double value;
  Window window;
};

ProbeOutcome probe_with(TranspositionTable& table, int32_t depth, Window w) {
  double value = -12345;
  const bool hit = probe(table, 1, depth, w.alpha, w.beta, value);
  return {hit, value, w};
}

TranspositionTable one_entry(uint8_t flag, double value, int32_t depth) {
  TranspositionTable table;
  put(table, 1, value, flag, depth, nullptr, 0);
  return table;
}

TEST(Table, ProbeWindows) {
  struct Case {
    uint8_t flag;
    double value;
    Window window;
    bool hit;
    Window left;
  };
  const Case cases[] = {
      {'U', 5, {10, 20}, true, {10, 5}},   {'U', 5, {0, 20}, false, {0, 5}},
      {'U', 5, {0, 3}, false, {0, 3}},     {'L', 15, {0, 10}, true, {15, 10}},
      {'L', 15, {0, 20}, false, {15, 20}}, {'L', 15, {18, 20}, false, {18, 20}},
      {'E', 7, {8, 2}, true, {8, 2}},      {'E', 7, {NaN, NaN}, true, {NaN, NaN}},
      {'X', 7, {3, 3}, true, {3, 3}},      {'X', 7, {0, 10}, false, {0, 10}},
      {'U', NaN, {0, 10}, false, {0, 10}}, {'L', 4, {NaN, 10}, false, {NaN, 10}},
  };
  for (const Case& c : cases) {
    TranspositionTable table = one_entry(c.flag, c.value, 2);
    const ProbeOutcome out = probe_with(table, 2, c.window);
    EXPECT_EQ(out.hit, c.hit) << c.flag << " " << c.value;
    if (out.hit) {
      EXPECT_TRUE(out.value == c.value || (std::isnan(out.value) && std::isnan(c.value)));
    } else {
      const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
      EXPECT_TRUE(same(out.window.alpha, c.left.alpha) && same(out.window.beta, c.left.beta))
          << c.flag << " " << c.value << " left " << out.window.alpha << ".." << out.window.beta;
    }
  }
}

TEST(Table, DepthTestIsSigned) {
  TranspositionTable table = one_entry('E', 1.5, 2);
  EXPECT_TRUE(probe_with(table, 2, {0, 1}).hit);
  EXPECT_TRUE(probe_with(table, 1, {0, 1}).hit);
  const ProbeOutcome deeper = probe_with(table, 3, {-INF, 0});
  EXPECT_FALSE(deeper.hit);
  EXPECT_EQ(deeper.window.beta, 0);
  TranspositionTable shallow = one_entry('U', 1, 1);
  EXPECT_TRUE(probe_with(shallow, -5, {3, 4}).hit);
}

TEST(Table, StoreChoosesTheFlagAgainstTheCallersWindow) {
  EXPECT_EQ(bound_flag(3, -INF, INF), 'E');
  EXPECT_EQ(bound_flag(3, 3, 10), 'U');
  EXPECT_EQ(bound_flag(10, 3, 10), 'L');
  EXPECT_EQ(bound_flag(3, 3, 3), 'U');
  EXPECT_EQ(bound_flag(3, NaN, 3), 'L');
  EXPECT_EQ(bound_flag(3, 3, NaN), 'U');
  EXPECT_EQ(bound_flag(3, NaN, NaN), 'E');
}

TEST(Table, LaterWritesReplaceWholeEntries) {
  TranspositionTable table;
  const uint8_t first[] = {0, 9, 63};
  store(table, 5, 2.0, -INF, INF, 6, first, 3);
  const uint8_t second[] = {12};
  store(table, 5, 1.0, 1.0, INF, 2, second, 1);
  ASSERT_EQ(size(table), 1u);
  const TableEntry e = *lookup(table, 5);
  EXPECT_EQ(e.value, 1.0);
  EXPECT_EQ(e.flag, 'U');
  EXPECT_EQ(e.depth, 2) << "a shallower store replaces a deeper entry";
  EXPECT_EQ(e.moves, (std::vector<Move>{{4, 1}}));
}

// Every shape of entry survives: short and long lists, moves off the board,
// depths beyond 16 bits, odd flags, and changes between the shapes.
TEST(Table, EntriesOfEveryShapeRoundTrip) {
  std::vector<Move> long_list;
  for (int i = 0; i < 64; ++i) long_list.push_back({i % 8, i / 8});
  const TableEntry shapes[] = {
      {0.25, 'E', 1, {}},
      {-3.0, 'L', 3, {{1, 2}, {7, 7}, {0, 0}, {3, 4}}},
      {NaN, 'Q', -7, long_list},
      {INF, 0, 1 << 20, {{1, 1}}},
      {-INF, 'U', INT32_MIN, {{-1, 8}, {100, -100}}},
      {1.0, 'E', 32767, {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}},
  };
  TranspositionTable table;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(shapes); ++i) {
      const TableEntry& shape = shapes[(i + static_cast<size_t>(round)) % std::size(shapes)];
      put(table, 100 + i, shape);
      const TableEntry back = *lookup(table, 100 + i);
      EXPECT_TRUE(back.value == shape.value || (std::isnan(back.value) && std::isnan(shape.value)));
      EXPECT_EQ(back.flag, shape.flag);
      EXPECT_EQ(back.depth, shape.depth);
      EXPECT_EQ(back.moves, shape.moves);
    }
  }
  EXPECT_EQ(size(table), std::size(shapes));
  uint64_t visited = 0;
  for_each(table, [&](PositionKey key, double, uint8_t flag, int32_t depth, const MovesView& moves) {
    const TableEntry e = *lookup(table, key);
    EXPECT_EQ(flag, e.flag);
    EXPECT_EQ(depth, e.depth);
    ASSERT_EQ(moves.count, e.moves.size());
    for (uint32_t i = 0; i < moves.count; ++i) EXPECT_EQ(moves[i], e.moves[i]);
    ++visited;
  });
  EXPECT_EQ(visited, size(table));
}

// An entry that keeps changing between a spilled and an inline list reuses its
// spill rather than leaving a trail of dead ones.
TEST(Table, SpillsAreReused) {
  TranspositionTable table;
  const std::vector<Move> long_list = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  for (int round = 0; round < 1000; ++round) {
    for (PositionKey key = 1; key <= 3; ++key) {
      put(table, key, TableEntry{0.0, 'E', 1, (round + key) % 2 ? long_list : std::vector<Move>{}});
    }
  }
  EXPECT_LE(table.spills.size(), 3u);
  EXPECT_EQ(lookup(table, 1)->moves, std::vector<Move>{});
  EXPECT_EQ(lookup(table, 2)->moves, long_list);
}

TEST(Table, GrowsAndClears) {
  TranspositionTable table;
  const uint8_t move[] = {19};
  for (uint64_t k = 0; k < 300000; ++k) store(table, k * 0x9E3779B97F4A7C15ULL, double(k), 0, 1, 1, move, 1);
  ASSERT_EQ(size(table), 300000u);
  for (uint64_t k = 0; k < 300000; k += 997) {
    const std::optional<TableEntry> e = lookup(table, k * 0x9E3779B97F4A7C15ULL);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, double(k));
  }
  EXPECT_FALSE(lookup(table, 12345));
  clear(table);
  EXPECT_EQ(size(table), 0u);
  EXPECT_FALSE(probe_with(table, 1, {0, 1}).hit);
  store(table, 1, 0.5, 0, 1, 1, move, 1);
  EXPECT_EQ(size(table), 1u);
}

}  // namespace
}  // namespace flipcore
