// Builds the "popcnt" rules kernel under FLIPCORE_ISA, set before the include.
#define FLIPCORE_ISA isa_popcnt
#include "rules_kernel_impl.hpp"

namespace flipcore::testing {

extern const RulesKernel RULES_KERNEL_POPCNT = make_rules_kernel("popcnt");

}  // namespace flipcore::testing
