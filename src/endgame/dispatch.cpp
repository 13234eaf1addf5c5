// The solver kernel this processor runs best; FLIPCORE_KERNEL picks another by
// name, as it does for the engine.
#include <cstdlib>
#include <cstring>

#include "endgame/solver.hpp"

namespace flipcore::endgame {

inline namespace isa_portable {
extern const Kernel KERNEL;
}
#if defined(FLIPCORE_X86_KERNELS)
inline namespace isa_popcnt {
extern const Kernel KERNEL;
}
inline namespace isa_avx2 {
extern const Kernel KERNEL;
}
#endif

std::vector<const Kernel*> runnable_kernels() {
  std::vector<const Kernel*> kernels{&isa_portable::KERNEL};
#if defined(FLIPCORE_X86_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("popcnt")) {
    kernels.push_back(&isa_popcnt::KERNEL);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("bmi2"))
      kernels.push_back(&isa_avx2::KERNEL);
  }
#endif
  return kernels;
}

namespace {

const Kernel& choose_kernel() {
  const std::vector<const Kernel*> kernels = runnable_kernels();
  if (const char* wanted = std::getenv("FLIPCORE_KERNEL")) {
    for (const Kernel* k : kernels)
      if (std::strcmp(k->name, wanted) == 0) return *k;
  }
  return *kernels.back();
}

}  // namespace

const Kernel& active_kernel() {
  static const Kernel& kernel = choose_kernel();
  return kernel;
}

}  // namespace flipcore::endgame
