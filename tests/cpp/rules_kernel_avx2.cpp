// Builds the "avx2" rules kernel under FLIPCORE_ISA, set before the include.
#define FLIPCORE_ISA isa_avx2
#include "rules_kernel_impl.hpp"

namespace flipcore::testing {

extern const RulesKernel RULES_KERNEL_AVX2 = make_rules_kernel("avx2");

}  // namespace flipcore::testing
