// The kernel this processor runs best, and the search's public entry through it.
#include <cstdlib>
#include <cstring>

#include "search/search.hpp"

namespace flipcore {

// Each kernel's entry table, defined in its own namespace by kernel.cpp.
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

// Kernels go from plainest to most demanding, because choose_kernel takes the last as its default;
// the portable one is unconditional, so the list is never empty.
std::vector<const Kernel*> runnable_kernels() {
  std::vector<const Kernel*> kernels{&isa_portable::KERNEL};
#if defined(FLIPCORE_X86_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("popcnt")) {
    kernels.push_back(&isa_popcnt::KERNEL);
    // Nested under popcnt, so a processor lacking popcnt or either bmi set is not given this
    // kernel even if it reports avx2.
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
  // The variable picks only among kernels that can run here; an unknown or unsupported name falls
  // through to the default without an error.
  if (const char* wanted = std::getenv("FLIPCORE_KERNEL")) {
    for (const Kernel* k : kernels)
      if (std::strcmp(k->name, wanted) == 0) return *k;
  }
  return *kernels.back();
}

}  // namespace

const Kernel& active_kernel() {
  // Chosen on the first call, so later changes to FLIPCORE_KERNEL have no effect. The reference
  // outlives the local vector because it names a kernel's static table.
  static const Kernel& kernel = choose_kernel();
  return kernel;
}

SearchResult minimax(SearchContext& context, Discs& board, int32_t side, int32_t depth,
                     double alpha, double beta, PositionKey key) {
  return minimax_with(active_kernel(), context, board, side, depth, alpha, beta, key);
}

SearchResult minimax_with(const Kernel& kernel, SearchContext& context, Discs& board, int32_t side,
                          int32_t depth, double alpha, double beta, PositionKey key) {
  const RootOutcome root = kernel.search(context, board, side, depth, alpha, beta, key);
  SearchResult result{root.value, {}};
  // A table hit reads its moves through the cursor; otherwise they come from root.squares, and a
  // count of zero leaves the list empty.
  if (root.from_table) {
    result.moves = context.data->table.moves_at(root.at);
  } else {
    result.moves.reserve(root.count);
    for (uint32_t i = 0; i < root.count; ++i)
      result.moves.push_back(Move{col_of(root.squares[i]), row_of(root.squares[i])});
  }
  return result;
}

}  // namespace flipcore
