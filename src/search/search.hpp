// The search's public face: its context, its result and the entry that runs the
// kernel chosen for this processor. The algorithm itself is search/search.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "rules/board.hpp"
#include "search/ai_data.hpp"

namespace flipcore {

struct SearchStats {
  uint64_t expanded = 0;       // nodes whose moves were generated and searched
  uint64_t evaluations = 0;    // calls of the static evaluation
  uint64_t reused_leaves = 0;  // leaf values taken from move ordering instead
};

// Thrown out of a search when `interrupted` answers true; the table then holds
// only the entries of nodes that were completed.
struct SearchInterrupted {};

struct SearchContext {
  AiData* data = nullptr;           // the keys children are keyed with, and the table
  bool (*interrupted)() = nullptr;  // polled every `poll_interval` expanded nodes
  uint64_t poll_interval = 16384;
  uint64_t next_poll = 16384;
  SearchStats stats;
};

struct SearchResult {
  double value;
  std::vector<Move> moves;  // the moves that reach `value`, in the order searched
};

// Searches `board` (changed while it runs, restored on return when its cells are
// 0, 1 and 2) with `side` (1 or 2) to move, `depth` plies deep, within the window
// alpha..beta; `key` is the position's key. A negative depth never reaches a
// leaf: every line is searched to its end (the module refuses such depths).
SearchResult minimax(SearchContext& context, Discs& board, int32_t side, int32_t depth,
                     double alpha, double beta, PositionKey key);

// The root of a search as a kernel returns it: plain data, so that no library
// code is compiled with a kernel's instruction set (see rules/isa.hpp).
struct RootOutcome {
  double value;
  bool from_table;  // answered by the table: its moves are those of the entry at `at`
  TableCursor at;
  uint32_t count;   // otherwise the moves searched, as square numbers
  uint8_t squares[SQUARES];
};

// The hot code, compiled once per instruction set (see search/kernel.hpp).
struct Kernel {
  const char* name;
  RootOutcome (*search)(SearchContext&, Discs&, int32_t side, int32_t depth, double alpha,
                        double beta, PositionKey key);
  double (*evaluate)(const Discs&, int32_t side);
  // Leaves at `depth` plies (a pass is a ply, a finished game a leaf) below a
  // position without stray cells; counts the nodes above the leaves in `interior`.
  uint64_t (*perft)(const Discs&, int32_t side, int depth, uint64_t& interior);
};

// minimax through a given kernel (tests and fuzzers compare them).
SearchResult minimax_with(const Kernel& kernel, SearchContext& context, Discs& board, int32_t side,
                          int32_t depth, double alpha, double beta, PositionKey key);

// The fastest kernel this processor runs; FLIPCORE_KERNEL=name picks another.
const Kernel& active_kernel();
// Every kernel this processor can run, the portable one first.
std::vector<const Kernel*> runnable_kernels();

}  // namespace flipcore
