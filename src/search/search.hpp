// The minimax search with alpha-beta pruning over one shared window, move
// ordering by the static evaluation and the transposition table.
#pragma once

#include <cstdint>
#include <vector>

#include "rules/board.hpp"
#include "search/table.hpp"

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
  TranspositionTable* table = nullptr;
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
// 0, 1 and 2) with `side` (1 or 2) to move, `depth` (0 or more) plies deep,
// within the window alpha..beta; `key` is the position's key.
SearchResult minimax(SearchContext& context, Discs& board, int32_t side, int32_t depth,
                     double alpha, double beta, PositionKey key);

// The root of a search as the compiled kernels return it.
struct RootOutcome {
  double value;
  bool from_table;     // answered by the table: its moves are in `table_moves`
  int count;
  uint8_t squares[64];
  std::vector<Move> table_moves;
};

// The hot code, compiled once per instruction set.
struct Kernel {
  const char* name;
  RootOutcome (*search)(SearchContext&, Discs&, int32_t side, int32_t depth, double alpha,
                        double beta, PositionKey key);
  double (*evaluate)(const Discs&, int32_t side);
  // Leaves at `depth` plies (a pass is a ply, a finished game a leaf) below a
  // position without stray cells; counts the nodes above the leaves in `interior`.
  uint64_t (*perft)(const Discs&, int32_t side, int depth, uint64_t& interior);
};

// The fastest kernel this processor runs; FLIPCORE_KERNEL=name picks another.
const Kernel& active_kernel();
// Every kernel this processor can run, the portable one first.
std::vector<const Kernel*> runnable_kernels();

}  // namespace flipcore
