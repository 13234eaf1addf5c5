// The entry table of the kernel that this compilation builds (see kernel.hpp).
#include "search/kernel.hpp"

#include "rules/evaluate.hpp"

#ifndef FLIPCORE_KERNEL_NAME
#error "a kernel is compiled with FLIPCORE_KERNEL_NAME (and FLIPCORE_ISA) defined"
#endif

namespace flipcore {
FLIPCORE_ISA_BEGIN

namespace {
double evaluate_entry(const Discs& board, int32_t side) { return evaluate(board, side); }
}  // namespace

extern const Kernel KERNEL = {FLIPCORE_KERNEL_NAME, search_root, evaluate_entry, perft};

FLIPCORE_ISA_END
}  // namespace flipcore
