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
// - on a fresh table (empty, or holding just the input's entry) the search gives
//   the same value (bit for bit), moves and table through its public entry and
//   through every kernel this processor runs, and a second call on the filled
//   table does not crash either.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "persist/ai_data.hpp"
#include "persist/format.hpp"
#include "rules/board.hpp"
#include "search/ai_data.hpp"
#include "search/keys.hpp"
#include "search/search.hpp"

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

// The two key sets, made once: an input only picks one.
const flipcore::KeySet& keys_for(const Call& call) {
  static const flipcore::KeySet real = flipcore::keys_from_seed(20240601);
  static const flipcore::KeySet zeros{};
  return call.zero_keys ? zeros : real;
}

// AI data reused from input to input: emptying keeps the tables' small segments,
// so an input costs what its search stores, not a fresh table's allocation.
flipcore::AiData& empty_ai_data(int which, const Call& call) {
  static flipcore::AiData instances[2];
  flipcore::AiData& data = instances[which];
  data.keys = keys_for(call);
  data.table.clear();
  return data;
}

bool same_discs(const flipcore::Discs& a, const flipcore::Discs& b) {
  return a.side1 == b.side1 && a.side2 == b.side2 && a.stray == b.stray;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One 64-bit digest of every field of an entry (value bits, flag, depth, moves).
uint64_t entry_digest(flipcore::PositionKey key, double value, uint8_t flag, int32_t depth,
                      const flipcore::MovesView& moves) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint64_t h = 0x9E3779B97F4A7C15ULL;
  const auto mix_in = [&h](uint64_t word) {
    h ^= word + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 29;
  };
  mix_in(key);
  mix_in(bits);
  mix_in(uint64_t{flag} << 32 | static_cast<uint32_t>(depth));
  mix_in(moves.count);
  for (uint32_t i = 0; i < moves.count; ++i)
    mix_in(uint64_t{static_cast<uint32_t>(moves[i].col)} << 32 |
           static_cast<uint32_t>(moves[i].row));
  return h;
}

// The table's contents in an order that does not depend on how it was filled:
// its entries' digests, sorted. One allocation, whatever the table holds.
std::vector<uint64_t> contents(const flipcore::TranspositionTable& table) {
  std::vector<uint64_t> out;
  out.reserve(table.size());
  table.for_each([&out](flipcore::PositionKey key, double value, uint8_t flag, int32_t depth,
                        const flipcore::MovesView& moves) {
    out.push_back(entry_digest(key, value, flag, depth, moves));
  });
  std::sort(out.begin(), out.end());
  return out;
}

// A table as the call finds it: empty, or holding the input's entry.
void prefill(const Call& call, flipcore::TranspositionTable& table, flipcore::PositionKey root) {
  if (call.prefilled) table.put(root, call.entry);
}

// The board as the search leaves it must be the board it was given, and
// re-storing a node keeps one record and at most one spill for it.
void check_after_search(const Call& call, const flipcore::Discs& discs,
                        const flipcore::TranspositionTable& table) {
  if (call.only_sides && !same_discs(discs, flipcore::discs_of(call.board)))
    fail("the search did not restore the board");
  if (table.stats().spill_capacity > table.size()) fail("the table holds more spills than entries");
}

// The search through its public entry, on `table` as it is.
flipcore::SearchResult search(const Call& call, flipcore::AiData& data) {
  flipcore::Discs discs = flipcore::discs_of(call.board);
  const flipcore::PositionKey key = flipcore::position_key(data.keys, discs, call.side);
  flipcore::SearchContext context;
  context.data = &data;
  flipcore::SearchResult result =
      flipcore::minimax(context, discs, call.side, call.depth, call.alpha, call.beta, key);
  check_after_search(call, discs, data.table);
  return result;
}

struct KernelRun {
  flipcore::SearchResult result;
  std::vector<uint64_t> table;
};

// One kernel on a fresh table (holding just the input's entry, if any).
KernelRun run_kernel(const flipcore::Kernel& kernel, const Call& call, flipcore::AiData& data) {
  flipcore::Discs discs = flipcore::discs_of(call.board);
  flipcore::SearchContext context;
  context.data = &data;
  const flipcore::PositionKey key = flipcore::position_key(data.keys, discs, call.side);
  prefill(call, data.table, key);
  flipcore::SearchResult result = flipcore::minimax_with(kernel, context, discs, call.side,
                                                         call.depth, call.alpha, call.beta, key);
  check_after_search(call, discs, data.table);
  return KernelRun{std::move(result), contents(data.table)};
}

// On fresh tables, the search through its public entry and every kernel other
// than the active one (which that entry runs) give the same value, moves and
// table; where the processor runs one kernel only, the public entry runs twice.
// Then a second call on the filled table must work too.
void check_searches(const Call& call) {
  static const std::vector<const flipcore::Kernel*> kernels = flipcore::runnable_kernels();
  const flipcore::Kernel& active = flipcore::active_kernel();
  flipcore::AiData& filled = empty_ai_data(0, call);
  const flipcore::PositionKey root =
      flipcore::position_key(filled.keys, flipcore::discs_of(call.board), call.side);
  prefill(call, filled.table, root);
  const flipcore::SearchResult result = search(call, filled);
  const std::vector<uint64_t> filled_contents = contents(filled.table);

  bool compared = false;
  for (const flipcore::Kernel* kernel : kernels) {
    if (kernel == &active && (compared || kernels.size() > 1)) continue;
    flipcore::AiData& fresh = empty_ai_data(1, call);
    const KernelRun run = run_kernel(*kernel, call, fresh);
    if (!same_bits(run.result.value, result.value) || run.result.moves != result.moves) {
      std::fprintf(stderr, "kernels %s and %s differ\n", active.name, kernel->name);
      fail("two searches of the same call gave different results");
    }
    if (run.table != filled_contents) {
      std::fprintf(stderr, "kernels %s and %s differ\n", active.name, kernel->name);
      fail("two searches of the same call filled the table differently");
    }
    compared = true;
  }
  search(call, filled);  // now answered or narrowed by the table
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Call call = decode(data, size);
  check_searches(call);
  return 0;
}
