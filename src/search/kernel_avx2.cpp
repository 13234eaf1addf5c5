// The kernel built for the avx2 target (see rules/isa.hpp).
#define FLIPCORE_ISA isa_avx2
#include "search/kernel_impl.hpp"

namespace flipcore {

extern const Kernel KERNEL_AVX2 = {"avx2", isa_avx2::search_root, isa_avx2::evaluate_entry,
                                   isa_avx2::perft_node};

}  // namespace flipcore
