#include "rules_kernels.hpp"

#include <cstring>

#include "search/search.hpp"

namespace flipcore::testing {

extern const RulesKernel RULES_KERNEL_PORTABLE;
#if defined(FLIPCORE_X86_KERNELS)
extern const RulesKernel RULES_KERNEL_POPCNT;
extern const RulesKernel RULES_KERNEL_AVX2;
#endif

std::vector<const RulesKernel*> runnable_rules_kernels() {
  const RulesKernel* built[] = {
      &RULES_KERNEL_PORTABLE,
#if defined(FLIPCORE_X86_KERNELS)
      &RULES_KERNEL_POPCNT,
      &RULES_KERNEL_AVX2,
#endif
  };
  // The search's kernel list knows which instruction sets this processor has.
  std::vector<const RulesKernel*> runnable;
  for (const Kernel* kernel : runnable_kernels())
    for (const RulesKernel* rules : built)
      if (std::strcmp(rules->name, kernel->name) == 0) runnable.push_back(rules);
  return runnable;
}

}  // namespace flipcore::testing
