// The kernel this processor runs best, and the search's public entry through it.
#include "rules/kernel_choice.hpp"
#include "search/search.hpp"

namespace flipcore {

// Each kernel's entry table, defined in its own namespace by kernel.cpp.
inline namespace isa_portable {
// These namespaces are inline, so with several declared a bare KERNEL would be ambiguous; uses
// below must name the namespace.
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
  // A bare nullptr gives nothing to deduce Kernel from, hence the explicit template argument; the
  // list holds the portable kernel alone.
  return runnable_kernels_of<Kernel>(isa_portable::KERNEL, nullptr, nullptr);
#endif
}

const Kernel& active_kernel() {
  // Initialised once, on the first call, so later changes to FLIPCORE_KERNEL have no effect. The
  // reference outlives the temporary vector because that holds only pointers to the
  // namespace-scope tables.
  static const Kernel& kernel = preferred_kernel(runnable_kernels());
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
  // A root answered from the table has its moves read there through the cursor; otherwise the
  // first `count` entries of `squares` hold them, and a count of 0 leaves the list empty.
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
