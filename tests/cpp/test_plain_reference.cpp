// The engine against the plain engine (tests/reference), which follows the
// rules, the evaluation and the search literally: on random positions, some
// with stray cells, under random keys and under the all-zero key set (one key
// for every position), in many windows and at many depths, negative ones near
// the end of the game included, every kernel must give the same value bits, the
// same moves, the same board afterwards and the same table, entry for entry.
// Each trial makes two calls on one pair of tables, so that the second meets
// the first's entries: hits, narrowed windows, entries of the wrong depth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "helpers.hpp"
#include "plain_engine.hpp"
#include "rules/bitboard.hpp"
#include "search/search.hpp"

namespace flipcore {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
const double NaN = std::nan("");

struct Window {
  double alpha;
  double beta;
};

const Window WINDOWS[] = {{-INF, INF}, {-20, 20},   {5, 5},   {NaN, INF},
                          {-INF, NaN}, {INF, -INF}, {0, 0.5}, {-3.25, -3.25}};

uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::string describe(const TableEntry& e) {
  std::ostringstream out;
  out << std::hex << bits(e.value) << std::dec << " " << e.flag << " depth " << e.depth << " [";
  for (const Move& m : e.moves) out << "(" << m.col << "," << m.row << ")";
  return out.str() + "]";
}

// Both tables as key -> description of every field; value bits, not values.
std::map<PositionKey, std::string> contents(const TranspositionTable& table) {
  std::map<PositionKey, std::string> out;
  table.for_each([&](PositionKey key, double, uint8_t, int32_t, const MovesView&) {
    out[key] = describe(*table.lookup(key));
  });
  return out;
}

std::map<PositionKey, std::string> contents(const plain::Engine& engine) {
  std::map<PositionKey, std::string> out;
  for (const auto& [key, e] : engine.table)
    out[key] = describe(TableEntry{e.value, e.flag, e.depth, e.moves});
  return out;
}

struct Trial {
  Board board;
  bool zero_keys;
  struct Call {
    int32_t side;
    int32_t depth;
    Window window;
  } calls[2];
};

Trial make_trial(std::mt19937& rng, int n) {
  Trial t;
  const bool late = n % 7 == 6;  // few empty squares: a negative depth searches to the end
  const int plies = late ? 52 + static_cast<int>(rng() % 9) : static_cast<int>(rng() % 56);
  t.board = testing::random_position(rng, plies, n % 3 == 0);
  t.zero_keys = n % 5 == 0;
  int empties = 0;
  for (int32_t cell : t.board) empties += cell == 0;
  for (Trial::Call& call : t.calls) {
    call.side = 1 + static_cast<int32_t>(rng() % 2);
    call.depth = late && empties <= 8 && rng() % 2 ? -1 : static_cast<int32_t>(rng() % 5);
    call.window = WINDOWS[rng() % std::size(WINDOWS)];
  }
  return t;
}

void check_kernel(const Kernel& kernel, const Trial& trial, int n) {
  AiData data;
  if (!trial.zero_keys) data.keys = keys_from_seed(1000 + static_cast<uint32_t>(n));
  plain::Engine engine;
  engine.keys = data.keys;
  Discs discs = discs_of(trial.board);
  Board board = trial.board;
  for (const Trial::Call& c : trial.calls) {
    SCOPED_TRACE(::testing::Message()
                 << kernel.name << " trial " << n << " side " << c.side << " depth " << c.depth
                 << " window " << c.window.alpha << ".." << c.window.beta);
    SearchContext context;
    context.data = &data;
    const SearchResult got = minimax_with(kernel, context, discs, c.side, c.depth, c.window.alpha,
                                          c.window.beta, position_key(data.keys, discs, c.side));
    const plain::Result want =
        plain::minimax(engine, board, c.side, c.depth, c.window.alpha, c.window.beta,
                       plain::root_key(engine.keys, board, c.side));
    ASSERT_EQ(bits(got.value), bits(want.value)) << got.value << " vs " << want.value;
    ASSERT_EQ(got.moves, want.moves);
    ASSERT_EQ(board_of(discs), board_of(discs_of(board))) << "both leave the board alike";
    ASSERT_EQ(contents(data.table), contents(engine));
  }
}

TEST(PlainReference, EveryKernelSearchesAsThePlainEngine) {
  std::mt19937 rng(20261218);
  std::vector<Trial> trials;
  for (int n = 0; n < 140; ++n) trials.push_back(make_trial(rng, n));
  for (const Kernel* kernel : runnable_kernels()) {
    for (size_t n = 0; n < trials.size(); ++n) {
      check_kernel(*kernel, trials[n], static_cast<int>(n));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace flipcore
