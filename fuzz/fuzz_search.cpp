// Fuzzes the search with arbitrary boards (stray cell values included), either
// side, depths 1 to 3 and any window, NaN and the infinities included.
//
// Input: 64 cell bytes, one byte of side, depth and key set, then alpha and beta
// as raw doubles (missing bytes read as zero). Any bytes after these make one
// table entry, as a file could hold it, that is in the table before each search:
// value (8 bytes), flag, depth (4), a move count and that many (col, row) byte
// pairs, read as signed. It lies under the root's key; with the all-zero key set
// every position has that key, so the entry answers or narrows every probe.
//
// For every input:
// - the search never crashes;
// - with cells in 0..2 the board is as it was after the call;
// - the same call on a fresh table (empty, or holding just the input's entry)
//   gives the same value (bit for bit) and moves twice, and a second call on the
//   filled table does not crash either;
// - every kernel this processor runs gives the same value, moves and table.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "persist/ai_data.hpp"
#include "persist/format.hpp"
#include "rules/board.hpp"
#include "search/keys.hpp"
#include "search/search.hpp"
#include "search/table.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_search: %s\n", what);
  std::abort();
}

// Stray cells as callers might send them: just off the range, negative, huge.
constexpr int32_t STRAYS[8] = {3, -1, 4, 7, 255, -2147483647 - 1, 2147483647, 100};

struct Call {
  flipcore::Board board;
  bool prefilled = false;
  flipcore::TableEntry entry{};
  bool only_sides = true;  // every cell is 0, 1 or 2
  int32_t side;
  int32_t depth;
  bool zero_keys;          // every position gets key 0, as before any init
  double alpha;
  double beta;
};

void decode_entry(const uint8_t* data, size_t size, Call& call) {
  uint8_t head[8 + 1 + 4 + 1] = {};
  std::memcpy(head, data, size < sizeof head ? size : sizeof head);
  call.prefilled = true;
  std::memcpy(&call.entry.value, head, 8);
  call.entry.flag = head[8];
  std::memcpy(&call.entry.depth, head + 9, 4);
  const size_t count = head[13] % (flipcore::AI_DATA_MAX_MOVES + 1);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = sizeof head + 2 * i;
    const int8_t col = at < size ? static_cast<int8_t>(data[at]) : 0;
    const int8_t row = at + 1 < size ? static_cast<int8_t>(data[at + 1]) : 0;
    call.entry.moves.push_back(flipcore::Move{col, row});
  }
}

Call decode(const uint8_t* data, size_t size) {
  uint8_t bytes[64 + 1 + 16] = {};
  std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  Call call{};
  for (int q = 0; q < flipcore::SQUARES; ++q) {
    const uint8_t b = bytes[q];
    if (b < 0xF8) {
      call.board[q] = b % 3;
    } else {
      call.board[q] = STRAYS[b - 0xF8];
      call.only_sides = false;
    }
  }
  const uint8_t shape = bytes[64];
  call.side = (shape & 1) + 1;
  call.depth = 1 + (shape >> 1) % 3;
  call.zero_keys = (shape >> 3 & 7) == 0;
  std::memcpy(&call.alpha, bytes + 65, 8);
  std::memcpy(&call.beta, bytes + 73, 8);
  if (size > sizeof bytes) decode_entry(data + sizeof bytes, size - sizeof bytes, call);
  return call;
}

void set_keys(bool zero) {
  if (zero) {
    std::memset(flipcore::Z1, 0, sizeof flipcore::Z1);
    std::memset(flipcore::Z2, 0, sizeof flipcore::Z2);
    flipcore::K1 = flipcore::K2 = 0;
  } else {
    flipcore::fill_keys_from_seed(20240601);
  }
}

bool same_discs(const flipcore::Discs& a, const flipcore::Discs& b) {
  return a.side1 == b.side1 && a.side2 == b.side2 && a.stray == b.stray;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using Entry = std::tuple<uint64_t, uint64_t, uint8_t, int32_t, std::vector<std::pair<int32_t, int32_t>>>;

// The table's contents in an order that does not depend on how it was filled.
std::vector<Entry> contents(const flipcore::TranspositionTable& table) {
  std::vector<Entry> out;
  flipcore::for_each(table, [&out](flipcore::PositionKey key, double value, uint8_t flag,
                                   int32_t depth, const flipcore::MovesView& moves) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::vector<std::pair<int32_t, int32_t>> list;
    for (uint32_t i = 0; i < moves.count; ++i) list.emplace_back(moves[i].col, moves[i].row);
    out.emplace_back(key, bits, flag, depth, std::move(list));
  });
  std::sort(out.begin(), out.end());
  return out;
}

// A table as the call finds it: empty, or holding the input's entry.
void prefill(const Call& call, flipcore::TranspositionTable& table, flipcore::PositionKey root) {
  if (call.prefilled) flipcore::put(table, root, call.entry);
}

flipcore::SearchResult search(const Call& call, flipcore::TranspositionTable& table) {
  flipcore::Discs discs = flipcore::discs_of(call.board);
  const flipcore::Discs before = discs;
  const flipcore::PositionKey key = flipcore::position_key(before, call.side);
  flipcore::SearchContext context;
  context.table = &table;
  flipcore::SearchResult result =
      flipcore::minimax(context, discs, call.side, call.depth, call.alpha, call.beta, key);
  if (call.only_sides && !same_discs(discs, before)) fail("the search did not restore the board");
  // Re-storing a node keeps one record and at most one spill for it.
  if (table.spills.size() > flipcore::size(table)) fail("the table holds more spills than entries");
  return result;
}

void check_repeatable(const Call& call) {
  const flipcore::PositionKey root = flipcore::position_key(flipcore::discs_of(call.board), call.side);
  flipcore::TranspositionTable first_table;
  flipcore::TranspositionTable second_table;
  prefill(call, first_table, root);
  prefill(call, second_table, root);
  const flipcore::SearchResult first = search(call, first_table);
  const flipcore::SearchResult second = search(call, second_table);
  if (!same_bits(first.value, second.value) || first.moves != second.moves)
    fail("the same search on a fresh table gave another result");
  if (contents(first_table) != contents(second_table))
    fail("the same search on a fresh table filled it differently");
  search(call, first_table);  // now answered or narrowed by the table
}

struct KernelRun {
  flipcore::RootOutcome root;
  std::vector<Entry> table;
};

KernelRun run_kernel(const flipcore::Kernel& kernel, const Call& call) {
  flipcore::TranspositionTable table;
  flipcore::Discs discs = flipcore::discs_of(call.board);
  flipcore::SearchContext context;
  context.table = &table;
  const flipcore::PositionKey key = flipcore::position_key(discs, call.side);
  prefill(call, table, key);
  const flipcore::RootOutcome root =
      kernel.search(context, discs, call.side, call.depth, call.alpha, call.beta, key);
  return KernelRun{root, contents(table)};
}

void check_kernels_agree(const Call& call) {
  static const std::vector<const flipcore::Kernel*> kernels = flipcore::runnable_kernels();
  if (kernels.size() < 2) return;
  const KernelRun reference = run_kernel(*kernels[0], call);
  for (size_t k = 1; k < kernels.size(); ++k) {
    const KernelRun other = run_kernel(*kernels[k], call);
    const flipcore::RootOutcome& a = reference.root;
    const flipcore::RootOutcome& b = other.root;
    if (!same_bits(a.value, b.value) || a.from_table != b.from_table || a.count != b.count ||
        std::memcmp(a.squares, b.squares, static_cast<size_t>(a.count)) != 0) {
      std::fprintf(stderr, "kernels %s and %s differ\n", kernels[0]->name, kernels[k]->name);
      fail("two kernels gave different results");
    }
    if (reference.table != other.table) {
      std::fprintf(stderr, "kernels %s and %s differ\n", kernels[0]->name, kernels[k]->name);
      fail("two kernels filled the table differently");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Call call = decode(data, size);
  set_keys(call.zero_keys);
  check_repeatable(call);
  check_kernels_agree(call);
  return 0;
}
