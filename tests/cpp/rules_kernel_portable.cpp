// Builds the "portable" rules kernel under FLIPCORE_ISA, set before the include.
#define FLIPCORE_ISA isa_portable
#include "rules_kernel_impl.hpp"

namespace flipcore::testing {

extern const RulesKernel RULES_KERNEL_PORTABLE = make_rules_kernel("portable");

}  // namespace flipcore::testing
