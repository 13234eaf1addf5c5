// The kernel built for the portable target (see rules/isa.hpp).
#define FLIPCORE_ISA isa_portable
#include "search/kernel_impl.hpp"

namespace flipcore {

extern const Kernel KERNEL_PORTABLE = {"portable", isa_portable::search_root,
                                       isa_portable::evaluate_entry, isa_portable::perft_node};

}  // namespace flipcore
