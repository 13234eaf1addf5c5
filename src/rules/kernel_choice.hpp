// Choosing among the kernels compiled once per instruction set (the top
// CMakeLists.txt's flipcore_compile_per_kernel): the ones this processor can
// run, slowest first, and the one to use, the fastest unless the environment's
// FLIPCORE_KERNEL names another. The engine's search and the package's
// endgame solver both choose this way; each passes its own kernel tables.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

namespace flipcore {

// `portable` always; `popcnt`, `avx2` and `avx512` (null where not built) when
// the processor has their instructions (and, for AVX-512, the system saves its
// registers: GCC's check covers that). Each Kernel has a `name`.
template <class Kernel>
std::vector<const Kernel*> runnable_kernels_of(const Kernel& portable, const Kernel* popcnt,
                                               const Kernel* avx2, const Kernel* avx512 = nullptr) {
  std::vector<const Kernel*> kernels{&portable};
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (popcnt == nullptr || !__builtin_cpu_supports("popcnt")) return kernels;
  kernels.push_back(popcnt);
  if (avx2 == nullptr || !__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") ||
      !__builtin_cpu_supports("bmi2"))
    return kernels;
  kernels.push_back(avx2);
  if (avx512 != nullptr && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512cd"))
    kernels.push_back(avx512);
#else
  (void)popcnt;
  (void)avx2;
  (void)avx512;
#endif
  return kernels;
}

// The kernel FLIPCORE_KERNEL names, if this processor runs it, else the fastest.
template <class Kernel>
const Kernel& preferred_kernel(const std::vector<const Kernel*>& kernels) {
  if (const char* wanted = std::getenv("FLIPCORE_KERNEL")) {
    for (const Kernel* k : kernels)
      if (std::strcmp(k->name, wanted) == 0) return *k;
  }
  return *kernels.back();
}

}  // namespace flipcore
