// The rules as each compiled kernel builds them, for tests that hold every
// instruction set to the same answers. The test build compiles
// rules_kernel.cpp once per kernel, with that kernel's flags.
#pragma once

#include <cstdint>
#include <vector>

#include "rules/board.hpp"
#include "rules/evaluate.hpp"
#include "rules/legal_moves.hpp"

namespace flipcore::testing {

struct RulesKernel {
  const char* name;  // as the search kernel of the same instruction set
  uint64_t (*legal_moves)(uint64_t own, uint64_t opp, uint64_t empty);
  MovePair (*legal_moves_pair)(uint64_t own1, uint64_t opp1, uint64_t own2, uint64_t opp2,
                               uint64_t empty);
  uint64_t (*flip_mask)(uint64_t own, uint64_t opp, int square);
  int32_t (*weight_difference)(uint64_t side1, uint64_t side2);
  int32_t (*weight_difference_after)(int32_t before, int32_t mover, int square, uint64_t flips);
  double (*evaluate_with_weights)(const Discs& d, int32_t side, int32_t weights);
  ScoredMove (*score_move)(int32_t mover, uint64_t own, uint64_t other, int32_t margin,
                           int32_t discs, int32_t weights, int square);
};

// The kernels this processor runs, the portable one first.
std::vector<const RulesKernel*> runnable_rules_kernels();

}  // namespace flipcore::testing
