// The entry points of one kernel: the search, perft and evaluation code compiled
// for one instruction set. CMake compiles the kernel sources (search.cpp,
// perft.cpp, kernel.cpp) once per kernel, with FLIPCORE_ISA naming the inline
// namespace of that instruction set (see rules/isa.hpp) and FLIPCORE_KERNEL_NAME
// the name FLIPCORE_KERNEL picks it by; dispatch.cpp chooses among them.
#pragma once

#include <cstdint>

#include "rules/board.hpp"
#include "rules/isa.hpp"
#include "search/search.hpp"

namespace flipcore {
FLIPCORE_ISA_BEGIN

RootOutcome search_root(SearchContext& context, Discs& board, int32_t side, int32_t depth,
                        double alpha, double beta, PositionKey key);
uint64_t perft(const Discs& board, int32_t side, int depth, uint64_t& interior);

extern const Kernel KERNEL;

FLIPCORE_ISA_END
}  // namespace flipcore
