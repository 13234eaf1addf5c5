#include <cstdlib>
#include <cstring>

#include "search/search.hpp"

namespace flipcore {

extern const Kernel KERNEL_PORTABLE;
#if defined(FLIPCORE_X86_KERNELS)
extern const Kernel KERNEL_POPCNT;
extern const Kernel KERNEL_AVX2;
#endif

std::vector<const Kernel*> runnable_kernels() {
  std::vector<const Kernel*> kernels{&KERNEL_PORTABLE};
#if defined(FLIPCORE_X86_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("popcnt")) {
    kernels.push_back(&KERNEL_POPCNT);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("bmi2"))
      kernels.push_back(&KERNEL_AVX2);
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

}  // namespace flipcore
