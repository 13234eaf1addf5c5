#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "mixed_entries.hpp"
#include "search/table.hpp"
#include "search/table_batch.hpp"

namespace flipcore {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
const double NaN = std::nan("");

uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

double double_of(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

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
  TableCursor at;
  const bool hit = table.probe(1, depth, w.alpha, w.beta, value, at);
  return {hit, value, w};
}

// Stores as the search does: a probe first, then a store at its cursor.
void store(TranspositionTable& table, PositionKey key, double value, double alpha0, double beta0,
           int32_t depth, const uint8_t* squares, uint32_t count) {
  double alpha = alpha0, beta = beta0, stored;
  TableCursor at;
  table.probe(key, depth, alpha, beta, stored, at);
  table.store(at, key, value, alpha0, beta0, depth, squares, count);
}

bool probe_key(TranspositionTable& table, PositionKey key, int32_t depth, double& alpha,
               double& beta, double& value) {
  TableCursor at;
  return table.probe(key, depth, alpha, beta, value, at);
}

TranspositionTable one_entry(uint8_t flag, double value, int32_t depth) {
  TranspositionTable table;
  table.put(1, value, flag, depth, nullptr, 0);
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
      const auto same = [](double a, double b) {
        return a == b || (std::isnan(a) && std::isnan(b));
      };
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
  ASSERT_EQ(table.size(), 1u);
  const TableEntry e = *table.lookup(5);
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
      // Where the compact fields end: depth codes 0..127 and beyond, the corner
      // squares 0 and 63, a negative zero and a NaN with a payload.
      {-0.0, 'U', 0, {{0, 0}, {7, 7}, {7, 0}, {0, 7}}},
      {double_of(0x7FF4000000ABCDEFULL), 'L', 127, {{7, 7}}},
      {2.5, 'E', 128, {{0, 0}}},
      {-2.5, 'U', -1, {{3, 3}, {4, 4}}},
      {7.0, 'E', 2, {{0, 8}}},
  };
  TranspositionTable table;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(shapes); ++i) {
      const TableEntry& shape = shapes[(i + static_cast<size_t>(round)) % std::size(shapes)];
      table.put(100 + i, shape);
      const TableEntry back = *table.lookup(100 + i);
      EXPECT_EQ(bits_of(back.value), bits_of(shape.value)) << i;
      EXPECT_EQ(back.flag, shape.flag);
      EXPECT_EQ(back.depth, shape.depth);
      EXPECT_EQ(back.moves, shape.moves);
    }
  }
  EXPECT_EQ(table.size(), std::size(shapes));
  uint64_t visited = 0;
  table.for_each(
      [&](PositionKey key, double value, uint8_t flag, int32_t depth, const MovesView& moves) {
        const TableEntry e = *table.lookup(key);
        EXPECT_EQ(bits_of(value), bits_of(e.value));
        EXPECT_EQ(flag, e.flag);
        EXPECT_EQ(depth, e.depth);
        ASSERT_EQ(moves.count, e.moves.size());
        for (uint32_t i = 0; i < moves.count; ++i) EXPECT_EQ(moves[i], e.moves[i]);
        ++visited;
      });
  EXPECT_EQ(visited, table.size());
}

// A search's store packs what fits its slot itself and leaves the rest to the
// general path: both must record what put records, at the edges between them
// (depths 127 and 128, four moves and five, square 63 and numbers past the
// board), also when an entry changes from one shape to the other.
TEST(Table, StoresRecordWhatPutsRecord) {
  struct Shape {
    int32_t depth;
    std::vector<uint8_t> squares;
  };
  const Shape shapes[] = {
      {0, {}},       {1, {0, 63}},          {127, {1, 2, 3, 4}},  {128, {5}},
      {-1, {6, 7}},  {INT32_MAX, {8}},      {3, {1, 2, 3, 4, 5}}, {4, {64}},
      {5, {9, 255}}, {2, {63, 62, 61, 60}},
  };
  const Window windows[] = {{-INF, INF}, {1.0, INF}, {-INF, -1.0}};
  TranspositionTable stored, put;
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < std::size(shapes); ++i) {
      const Shape& shape = shapes[(i + static_cast<size_t>(round)) % std::size(shapes)];
      const Window w = windows[(i + static_cast<size_t>(round)) % std::size(windows)];
      const PositionKey key = 1000 + i;
      const double value = 0.5 * double(round) - double(i);
      const auto count = static_cast<uint32_t>(shape.squares.size());
      store(stored, key, value, w.alpha, w.beta, shape.depth, shape.squares.data(), count);
      std::vector<Move> moves;
      for (uint8_t q : shape.squares) moves.push_back({col_of(q), row_of(q)});
      put.put(key, value, bound_flag(value, w.alpha, w.beta), shape.depth, moves.data(), count);
      const TableEntry a = *stored.lookup(key);
      const TableEntry b = *put.lookup(key);
      EXPECT_EQ(bits_of(a.value), bits_of(b.value)) << round << " " << i;
      EXPECT_EQ(a.flag, b.flag) << round << " " << i;
      EXPECT_EQ(a.depth, b.depth) << round << " " << i;
      EXPECT_EQ(a.moves, b.moves) << round << " " << i;
    }
    const TableStats a = stored.stats(), b = put.stats();
    EXPECT_EQ(a.entries, b.entries);
    EXPECT_EQ(a.spilled, b.spilled) << "an entry that fits again gives its spill back";
    EXPECT_EQ(a.spill_capacity, b.spill_capacity);
  }
  EXPECT_EQ(stored.size(), std::size(shapes));
}

// An entry that keeps changing between a spilled and an inline list reuses its
// spill rather than leaving a trail of dead ones.
TEST(Table, SpillsAreReused) {
  TranspositionTable table;
  const std::vector<Move> long_list = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  for (int round = 0; round < 1000; ++round) {
    for (PositionKey key = 1; key <= 3; ++key) {
      table.put(key, TableEntry{0.0, 'E', 1, (round + key) % 2 ? long_list : std::vector<Move>{}});
    }
  }
  EXPECT_LE(table.stats().spill_capacity, 3u);
  EXPECT_EQ(table.lookup(1)->moves, std::vector<Move>{});
  EXPECT_EQ(table.lookup(2)->moves, long_list);
}

TEST(Table, GrowsAndClears) {
  TranspositionTable table;
  const uint8_t move[] = {19};
  for (uint64_t k = 0; k < 300000; ++k)
    store(table, k * 0x9E3779B97F4A7C15ULL, double(k), 0, 1, 1, move, 1);
  ASSERT_EQ(table.size(), 300000u);
  for (uint64_t k = 0; k < 300000; k += 997) {
    const std::optional<TableEntry> e = table.lookup(k * 0x9E3779B97F4A7C15ULL);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, double(k));
  }
  EXPECT_FALSE(table.lookup(12345));
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(probe_with(table, 1, {0, 1}).hit);
  store(table, 1, 0.5, 0, 1, 1, move, 1);
  EXPECT_EQ(table.size(), 1u);
}

// Depths outside the slot's own codes (0..127), negative ones included, come back exact,
// also when an entry changes between a narrow depth, a wide one and a spill.
TEST(Table, WideDepthsRoundTrip) {
  const std::vector<Move> long_list = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  const int32_t depths[] = {INT32_MAX, 32768, -32769, INT32_MIN, 32767, -32768, 70000, 3};
  TranspositionTable table;
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < std::size(depths); ++i) {
      const int32_t depth = depths[(i + static_cast<size_t>(round)) % std::size(depths)];
      const std::vector<Move> moves = round % 2 ? long_list : std::vector<Move>{{2, 3}};
      table.put(7 + i, TableEntry{double(i), 'L', depth, moves});
      const TableEntry back = *table.lookup(7 + i);
      EXPECT_EQ(back.depth, depth);
      EXPECT_EQ(back.moves, moves);
    }
  }
  table.for_each([&](PositionKey key, double, uint8_t, int32_t depth, const MovesView& moves) {
    const TableEntry e = *table.lookup(key);
    EXPECT_EQ(depth, e.depth);
    EXPECT_EQ(moves.count, e.moves.size());
  });
  double value = 0, alpha = -INF, beta = INF;
  table.put(99, TableEntry{4.0, 'E', INT32_MAX, {}});
  EXPECT_TRUE(probe_key(table, 99, INT32_MAX, alpha, beta, value));
  table.put(99, TableEntry{4.0, 'E', INT32_MAX - 1, {}});
  EXPECT_FALSE(probe_key(table, 99, INT32_MAX, alpha, beta, value));
}

// A search asked for a huge depth stores depths just below it: its entries must
// cost what a shallow search's do, not a spill each.
TEST(Table, WideDepthsCostNoMoreMemoryThanNarrowOnes) {
  const auto bytes_for = [](int32_t top) {
    TranspositionTable table;
    const uint8_t moves[] = {19, 26};
    for (uint64_t k = 1; k <= 200000; ++k)
      store(table, k * 0x9E3779B97F4A7C15ULL, 0.5, -INF, INF, top - int32_t(k % 60), moves, 2);
    EXPECT_EQ(table.lookup(0x9E3779B97F4A7C15ULL)->depth, top - 1);
    return table.memory_bytes();
  };
  const double narrow = double(bytes_for(100));
  for (int32_t top : {INT32_MAX, 100000, INT32_MIN + 60}) {
    EXPECT_LT(double(bytes_for(top)), narrow * 1.02) << top;
  }
}

// More distinct wide depths than the side table numbers still store exactly.
TEST(Table, ManyDistinctWideDepths) {
  TranspositionTable table;
  const Move move{1, 2};
  const uint64_t count = TranspositionTable::WIDE_DEPTHS + 5000;
  for (uint64_t k = 0; k < count; ++k) table.put(k, 0.0, 'E', 40000 + int32_t(k), &move, 1);
  EXPECT_EQ(table.stats().wide_depths, TranspositionTable::WIDE_DEPTHS);
  for (uint64_t k = 0; k < count; k += 331) {
    const TableEntry e = *table.lookup(k);
    EXPECT_EQ(e.depth, 40000 + int32_t(k));
    EXPECT_EQ(e.moves, std::vector<Move>{move});
  }
  table.clear();
  EXPECT_EQ(table.stats().wide_depths, 0u);
}

uint64_t unmultiply(uint64_t k, uint64_t odd) {
  uint64_t inverse = odd;  // Newton's iteration doubles the correct low bits each time
  for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
  return k * inverse;
}

// The key the unkeyed finaliser maps to `hash`.
uint64_t unmix(uint64_t hash) {
  uint64_t k = hash ^ hash >> 33;
  k = unmultiply(k, 0xC4CEB9FE1A85EC53ULL);
  k ^= k >> 33;
  k = unmultiply(k, 0xFF51AFD7ED558CCDULL);
  return k ^ k >> 33;
}

// Keys chosen so that the unkeyed mix gives them all the same top bits, which
// put them in one probe run in an index of any size, spread over the index once
// the process's secret is mixed in.
TEST(Table, CraftedKeysDoNotShareHomeSlots) {
  constexpr uint64_t KEYS = 1 << 16;
  std::set<uint64_t> unkeyed, keyed;
  for (uint64_t i = 0; i < KEYS; ++i) {
    const uint64_t key = unmix(i);
    ASSERT_EQ(murmur_finaliser(key), i);
    unkeyed.insert(murmur_finaliser(key) >> 48);
    keyed.insert(index_hash(key, process_index_key()) >> 48);
  }
  EXPECT_EQ(unkeyed.size(), 1u);
  // 65536 random values fill about 1 - 1/e of 65536 buckets.
  EXPECT_GT(keyed.size(), KEYS / 2);
}

// Where entries sit depends on the secret; what the table holds does not.
TEST(Table, ContentsDoNotDependOnTheIndexKey) {
  TranspositionTable a, b(IndexKey{1, 2});
  ASSERT_NE(process_index_key().first, 1u);
  for (uint64_t k = 0; k < 5000; ++k) {
    const uint8_t move[] = {uint8_t(k % 64)};
    store(a, unmix(k), double(k), -INF, INF, 1 + int32_t(k % 3), move, 1);
    store(b, unmix(k), double(k), -INF, INF, 1 + int32_t(k % 3), move, 1);
  }
  std::vector<PositionKey> keys_a, keys_b;
  a.for_each([&](PositionKey key, auto&&...) { keys_a.push_back(key); });
  b.for_each([&](PositionKey key, auto&&...) { keys_b.push_back(key); });
  std::sort(keys_a.begin(), keys_a.end());
  std::sort(keys_b.begin(), keys_b.end());
  EXPECT_EQ(keys_a, keys_b);
  EXPECT_EQ(keys_a.size(), 5000u);
  for (uint64_t k = 0; k < 5000; k += 7) EXPECT_EQ(b.lookup(unmix(k))->value, double(k));
}

// Emptying a table frees every index slot, also inside long probe runs and runs
// that wrap around the end of the index, whichever way it goes about it.
TEST(Table, ClearFreesEverySlot) {
  for (uint64_t count : {1, 2, 100, 127, 128, 129, 700, 5000}) {
    TranspositionTable table(IndexKey{0, 0});  // so that the keys below choose their home slots
    const uint8_t move[] = {3};
    for (uint64_t i = 0; i < count; ++i) {
      // Half the keys in one run at the start of the index, half at its very end.
      const uint64_t hash = i % 2 ? i : ~uint64_t{0} - i;
      store(table, unmix(unmix(hash)), 1.0, -INF, INF, 1, move, 1);
    }
    ASSERT_EQ(table.size(), count);
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.stats().used_slots, 0u) << count;
    for (uint64_t i = 0; i < count; ++i)
      EXPECT_FALSE(table.lookup(unmix(unmix(i % 2 ? i : ~uint64_t{0} - i))));
    store(table, 77, 2.0, -INF, INF, 1, move, 1);
    EXPECT_EQ(table.lookup(77)->value, 2.0);
  }
}

// A store at a cursor that the table has moved on from since its probe (other
// keys inserted into its segment, shifting runs and growing it) must still land
// on its own key, once, and leave every other entry as it was.
TEST(Table, StoreAfterTheTableChangedSinceTheProbe) {
  for (uint64_t between : {0, 1, 40, 3000, 60000}) {
    TranspositionTable table;
    const uint8_t move[] = {27};
    for (uint64_t k = 1; k <= 500; ++k)
      store(table, k * 0x9E3779B97F4A7C15ULL, 1.0, -INF, INF, 1, move, 1);
    const PositionKey fresh = 0xDEADBEEF, known = 7 * 0x9E3779B97F4A7C15ULL;
    double alpha = -INF, beta = INF, value;
    TableCursor at_fresh, at_known;
    ASSERT_FALSE(table.probe(fresh, 3, alpha, beta, value, at_fresh));
    ASSERT_FALSE(table.probe(known, 3, alpha, beta, value, at_known));  // found, too shallow
    for (uint64_t k = 0; k < between; ++k)
      store(table, ~k * 0xD1B54A32D192ED03ULL, 2.0, -INF, INF, 1, move, 1);
    const uint8_t best[] = {19, 26};
    table.store(at_fresh, fresh, 5.0, -INF, INF, 3, best, 2);
    table.store(at_known, known, 6.0, -INF, INF, 3, best, 2);
    EXPECT_EQ(table.size(), 501 + between) << between;
    for (PositionKey key : {fresh, known}) {
      const std::optional<TableEntry> e = table.lookup(key);
      ASSERT_TRUE(e) << between;
      EXPECT_EQ(e->depth, 3);
      EXPECT_EQ(e->moves, (std::vector<Move>{{3, 2}, {2, 3}}));
    }
    EXPECT_EQ(table.lookup(fresh)->value, 5.0);
    EXPECT_EQ(table.lookup(known)->value, 6.0);
    for (uint64_t k = 1; k <= 500; ++k)
      if (k != 7) {
        ASSERT_EQ(table.lookup(k * 0x9E3779B97F4A7C15ULL)->value, 1.0) << between;
      }
    for (uint64_t k = 0; k < between; k += 97)
      ASSERT_EQ(table.lookup(~k * 0xD1B54A32D192ED03ULL)->value, 2.0) << between;
  }
}

// A cursor from one key given with another is not trusted: the store goes to its
// own key.
TEST(Table, StoreWithAnotherKeysCursorWalksAfresh) {
  TranspositionTable table;
  const uint8_t move[] = {9};
  double alpha = -INF, beta = INF, value;
  TableCursor at;
  table.probe(11, 1, alpha, beta, value, at);
  table.store(at, 12, 1.5, -INF, INF, 1, move, 1);
  EXPECT_FALSE(table.lookup(11));
  EXPECT_EQ(table.lookup(12)->value, 1.5);
  table.store(TableCursor{}, 13, 2.5, -INF, INF, 1, move, 1);
  EXPECT_EQ(table.lookup(13)->value, 2.5);
}

// The root takes its moves from the probe that answered it.
TEST(Table, MovesAtAHitAreTheEntrysMoves) {
  std::vector<Move> long_list;
  for (int i = 0; i < 9; ++i) long_list.push_back({i % 8, i / 8});
  const std::vector<Move> lists[] = {
      {}, {{2, 3}}, {{0, 0}, {7, 7}, {1, 6}, {6, 1}}, long_list, {{-1, 3}}};
  for (const std::vector<Move>& moves : lists) {
    TranspositionTable table;
    table.put(42, TableEntry{1.0, 'E', 4, moves});
    double alpha = -INF, beta = INF, value;
    TableCursor at;
    ASSERT_TRUE(table.probe(42, 4, alpha, beta, value, at));
    EXPECT_EQ(table.moves_at(at), moves);
  }
}

// Keys arriving in the order of their hashes (as a file written by segment and
// slot might bring them) and in reverse all stay findable, through every growth.
TEST(Table, KeysInHashOrderAreAllFound) {
  for (bool ascending : {true, false}) {
    TranspositionTable table(IndexKey{0, 0});  // so that the keys below choose their hashes
    const Move move{4, 4};
    constexpr uint64_t COUNT = 40000;
    const auto key_of = [](uint64_t i) { return unmix(unmix(i * (~uint64_t{0} / COUNT))); };
    for (uint64_t n = 0; n < COUNT; ++n) {
      const uint64_t i = ascending ? n : COUNT - 1 - n;
      table.put(key_of(i), double(i), 'E', 1, &move, 1);
    }
    ASSERT_EQ(table.size(), COUNT);
    for (uint64_t i = 0; i < COUNT; ++i) ASSERT_EQ(table.lookup(key_of(i))->value, double(i)) << i;
    EXPECT_FALSE(table.lookup(key_of(0) + 1));
  }
}

// The loader reserves before it fills: up to what was reserved, no segment grows.
TEST(Table, ReservedRoomIsEnough) {
  for (uint64_t entries : {100, 5000, 200000}) {
    TranspositionTable table(IndexKey{0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL});
    table.reserve(entries);
    const uint64_t reserved = table.memory_bytes();
    const Move move{1, 1};
    for (uint64_t k = 0; k < entries; ++k)
      table.put(k * 0x9E3779B97F4A7C15ULL + 1, 0.0, 'L', 2, &move, 1);
    EXPECT_EQ(table.memory_bytes(), reserved) << entries;
    EXPECT_EQ(table.size(), entries);
  }
}

// The table's slots as for_each visits them: two tables that give the same
// sequence are laid out alike.
std::vector<std::pair<PositionKey, uint64_t>> visit_order(const TranspositionTable& table) {
  std::vector<std::pair<PositionKey, uint64_t>> order;
  table.for_each([&](PositionKey key, double value, uint8_t, int32_t, const MovesView&) {
    order.emplace_back(key, bits_of(value));
  });
  return order;
}

// Entries put a batch at a time end as the same puts one by one would leave
// them: repeated keys (within a batch and across batches, many more keys than
// a batch), spills, wide depths past the side list's end, every flag byte. Into
// an empty table (every segment built whole) and into one that held some of
// the keys before (most merged, a few built); batches of every size; the
// entries in stream order and in the order of their hashes (whole runs of one
// segment, merged densely, round its end). On one thread or four, the same
// table, slot for slot.
TEST(Table, BatchesPutWhatSinglePutsPut) {
  std::vector<KeyedEntry> stream = mixed_entries(3, 20000, 2500);
  constexpr size_t BEFORE = 700;  // put one by one into both tables first, when asked
  TranspositionTable single;
  for (const KeyedEntry& e : stream) single.put(e.key, e.entry);
  const auto expected = contents_of(single);
  ASSERT_GT(single.stats().spilled, 100u);
  ASSERT_EQ(single.stats().wide_depths, TranspositionTable::WIDE_DEPTHS);
  const IndexKey index_key{0x9E3779B97F4A7C15ULL, 0x243F6A8885A308D3ULL};
  for (bool hash_order : {false, true}) {
    if (hash_order) {
      // Stable: a key's entries keep their order, and so the expected contents.
      std::stable_sort(stream.begin() + BEFORE, stream.end(), [&](const auto& a, const auto& b) {
        return index_hash(a.key, index_key) < index_hash(b.key, index_key);
      });
    }
    for (size_t before : {size_t{0}, BEFORE}) {
      // (records a batch, threads)
      const std::pair<size_t, unsigned> shapes[] = {{1, 1},    {7, 1},        {1000, 1},
                                                    {1000, 4}, {SIZE_MAX, 1}, {SIZE_MAX, 4}};
      std::vector<std::pair<PositionKey, uint64_t>> one_thread;
      for (const auto& [records, threads] : shapes) {
        TranspositionTable batched(index_key);
        for (size_t i = 0; i < before; ++i) batched.put(stream[i].key, stream[i].entry);
        TableBatch batch(batched);
        batch.set_threads(threads);
        for (size_t i = before; i < stream.size(); ++i) {
          const TableEntry& e = stream[i].entry;
          batch.add(stream[i].key, e.value, e.flag, e.depth, e.moves.data(),
                    static_cast<uint32_t>(e.moves.size()));
          if ((i - before + 1) % records == 0) batched.put_batch(batch);
        }
        batched.put_batch(batch);
        EXPECT_TRUE(batch.empty());
        const std::string shape = std::to_string(records) + " a batch, " + std::to_string(threads) +
                                  " threads, " + std::to_string(before) + " before" +
                                  (hash_order ? ", hashed" : "");
        EXPECT_EQ(batched.size(), single.size()) << shape;
        EXPECT_EQ(contents_of(batched), expected) << shape;
        if (records != SIZE_MAX) continue;
        if (threads == 1) one_thread = visit_order(batched);
        else EXPECT_EQ(visit_order(batched), one_thread) << shape;
      }
    }
  }
}

// Segments built whole from entries in no order, then every entry replaced by
// a second batch merged into the full segments, with and without room reserved
// ahead: every key is found, once.
TEST(Table, BatchesBuiltAndMergedIntoFullSegmentsAreAllFound) {
  constexpr uint64_t COUNT = 200000;
  const auto key_of = [](uint64_t i) { return i * 0xD1B54A32D192ED03ULL + 11; };
  for (bool reserved : {false, true}) {
    TranspositionTable table;
    if (reserved) table.reserve(COUNT);
    const Move move{3, 6};
    for (uint64_t round = 0; round < 2; ++round) {
      TableBatch batch(table);
      for (uint64_t i = 0; i < COUNT; ++i)
        batch.add(key_of(i), double(i + round), 'L', 3, &move, 1);
      table.put_batch(batch);
      ASSERT_EQ(table.size(), COUNT);
    }
    for (uint64_t i = 0; i < COUNT; ++i)
      ASSERT_EQ(table.lookup(key_of(i))->value, double(i + 1)) << i;
    EXPECT_EQ(table.stats().used_slots, COUNT);
  }
}

// A batch told to expect many records reserves its arrays and has their pages
// faulted in by a thread of its own: the table comes out as the puts leave it
// when the records are as many as expected, fewer, or more (arrays that outgrow
// their reservation, which stops the thread first).
TEST(Table, ExpectedRecordsPutWhatSinglePutsPut) {
  constexpr uint64_t EXPECTED = 300000;
  std::mt19937_64 rng(5);
  std::vector<std::pair<PositionKey, TableEntry>> records;
  for (uint64_t i = 0; i < 2 * EXPECTED; ++i) {
    TableEntry e{double(rng() % 1000),
                 static_cast<uint8_t>("ELUQ"[rng() % 4]),
                 int32_t(rng() % 9),
                 {{int32_t(rng() % 8), int32_t(rng() % 8)}}};
    records.emplace_back(rng() % (3 * EXPECTED / 2), e);  // a third of them repeats
  }
  for (uint64_t count : {EXPECTED / 2, EXPECTED, 2 * EXPECTED}) {
    TranspositionTable single, batched;
    TableBatch batch(batched);
    batch.expect(EXPECTED);
    for (uint64_t i = 0; i < count; ++i) {
      const auto& [key, e] = records[i];
      single.put(key, e);
      batch.add(key, e.value, e.flag, e.depth, e.moves.data(), 1);
    }
    batched.put_batch(batch);
    EXPECT_EQ(batched.size(), single.size()) << count;
    EXPECT_EQ(contents_of(batched), contents_of(single)) << count;
  }
}

// A batch of a few keys repeated over and over drops the repeats as it goes
// (its slots follow the distinct keys), and the last record of each wins,
// whether it fits a slot or is kept aside.
TEST(Table, ABatchOfRepeatedKeysStaysSmall) {
  TranspositionTable table;
  TableBatch batch(table);
  constexpr uint64_t RECORDS = 500000, KEYS = 5;
  for (uint64_t i = 0; i < RECORDS; ++i) {
    const Move moves[6] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}};
    batch.add(i % KEYS, double(i), i % 3 ? 'E' : 'X', 2, moves, uint32_t(i % 7));
  }
  EXPECT_LT(batch.size(), RECORDS / 10);
  table.put_batch(batch);
  ASSERT_EQ(table.size(), KEYS);
  for (uint64_t k = 0; k < KEYS; ++k) {
    const uint64_t last = RECORDS - KEYS + k;
    const std::optional<TableEntry> e = table.lookup(k);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, double(last));
    EXPECT_EQ(e->flag, last % 3 ? 'E' : 'X');
    EXPECT_EQ(e->moves.size(), last % 7);
  }
}

// The writer polls for signals between records, and a handler may load into the
// table or empty it: a visit that changes the table ends the walk there, and
// nothing read before the change is used after it.
TEST(Table, AVisitThatChangesTheTableEndsTheWalk) {
  const std::function<void(TranspositionTable&, PositionKey)> changes[] = {
      [](TranspositionTable& t, PositionKey) { t.clear(); },
      [](TranspositionTable& t, PositionKey) {
        const Move move{5, 5};
        for (uint64_t k = 0; k < 20000; ++k)
          t.put(~k * 0xD1B54A32D192ED03ULL, 3.0, 'E', 1, &move, 1);
      },
      [](TranspositionTable& t, PositionKey key) {
        t.put(key, TableEntry{9.0, 'Q', 1, {{-4, 4}}});
      },
  };
  for (size_t c = 0; c < std::size(changes); ++c) {
    TranspositionTable table;
    const Move move{1, 2};
    for (uint64_t k = 1; k <= 3000; ++k)
      table.put(k * 0x9E3779B97F4A7C15ULL, 1.0, 'E', 2, &move, 1);
    uint64_t visits = 0;
    table.for_each([&](PositionKey key, double value, uint8_t, int32_t, const MovesView& moves) {
      EXPECT_EQ(value, 1.0);
      EXPECT_EQ(moves[0], move);
      if (++visits == 3) changes[c](table, key);
    });
    EXPECT_EQ(visits, 3u) << c;
  }
}

}  // namespace
}  // namespace flipcore
