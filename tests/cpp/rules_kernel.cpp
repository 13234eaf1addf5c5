// The rules of one instruction set behind plain function pointers. The test build
// compiles this file once per kernel, as the kernel itself is compiled, with
// FLIPCORE_ISA and FLIPCORE_KERNEL_NAME naming it.

#include "rules/evaluate.hpp"
#include "rules/flips.hpp"
#include "rules/legal_moves.hpp"
#include "rules_kernels.hpp"

namespace flipcore::testing {
FLIPCORE_ISA_BEGIN

// Wrappers, so that each kernel's pointers lead to its own copies of the inline
// rules rather than to whichever copy the linker kept.
inline RulesKernel make_rules_kernel(const char* name) {
  return {name,
          [](uint64_t own, uint64_t opp, uint64_t empty) { return legal_moves(own, opp, empty); },
          [](uint64_t own1, uint64_t opp1, uint64_t own2, uint64_t opp2, uint64_t empty) {
            return legal_moves_pair(own1, opp1, own2, opp2, empty);
          },
          [](uint64_t own, uint64_t opp, int square) { return flip_mask(own, opp, square); },
          [](uint64_t side1, uint64_t side2) { return weight_difference(side1, side2); },
          [](int32_t before, int32_t mover, int square, uint64_t flips) {
            return weight_difference_after(before, mover, square, flips);
          },
          [](const Discs& d, int32_t side, int32_t weights) {
            return evaluate_with_weights(d, side, weights);
          },
          [](int32_t mover, uint64_t own, uint64_t other, int32_t margin, int32_t discs,
             int32_t weights,
             int square) { return score_move(mover, own, other, margin, discs, weights, square); }};
}

extern const RulesKernel RULES_KERNEL = make_rules_kernel(FLIPCORE_KERNEL_NAME);

FLIPCORE_ISA_END
}  // namespace flipcore::testing
