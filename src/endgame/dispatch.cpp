// The solver kernel this processor runs best; FLIPCORE_KERNEL picks another by
// name, as it does for the engine.
#include "endgame/solver.hpp"
#include "rules/kernel_choice.hpp"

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
inline namespace isa_avx512 {
extern const Kernel KERNEL;
}
#endif

std::vector<const Kernel*> runnable_kernels() {
#if defined(FLIPCORE_X86_KERNELS)
  return runnable_kernels_of(isa_portable::KERNEL, &isa_popcnt::KERNEL, &isa_avx2::KERNEL,
                             &isa_avx512::KERNEL);
#else
  return runnable_kernels_of<Kernel>(isa_portable::KERNEL, nullptr, nullptr);
#endif
}

const Kernel& active_kernel() {
  static const Kernel& kernel = preferred_kernel(runnable_kernels());
  return kernel;
}

}  // namespace flipcore::endgame
