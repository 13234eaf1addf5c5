/*
 * Matches the rule tables built for each instruction set to the search's kernels by name, leaving
 * out those this processor cannot run.
 */
#include "rules_kernels.hpp"

#include <cstring>

#include "search/search.hpp"

namespace flipcore::testing {

inline namespace isa_portable {
extern const RulesKernel RULES_KERNEL;
}
#if defined(FLIPCORE_X86_KERNELS)
inline namespace isa_popcnt {
extern const RulesKernel RULES_KERNEL;
}
inline namespace isa_avx2 {
extern const RulesKernel RULES_KERNEL;
}
inline namespace isa_avx512 {
extern const RulesKernel RULES_KERNEL;
}
#endif

std::vector<const RulesKernel*> runnable_rules_kernels() {
  // The names are qualified because, with several inline namespaces, the bare one would be
  // ambiguous.
  const RulesKernel* built[] = {
      &isa_portable::RULES_KERNEL,
#if defined(FLIPCORE_X86_KERNELS)
      &isa_popcnt::RULES_KERNEL,
      &isa_avx2::RULES_KERNEL,
      &isa_avx512::RULES_KERNEL,
#endif
  };
  // The search's kernel list knows which instruction sets this processor has.
  std::vector<const RulesKernel*> runnable;
  // The search's list drives the outer loop, so the result follows its order and tests can index
  // both lists alike.
  for (const Kernel* kernel : runnable_kernels())
    for (const RulesKernel* rules : built)
      if (std::strcmp(rules->name, kernel->name) == 0) runnable.push_back(rules);
  return runnable;
}

}  // namespace flipcore::testing
