// The kernel built for the popcnt target (see rules/isa.hpp).
#define FLIPCORE_ISA isa_popcnt
#include "search/kernel_impl.hpp"

namespace flipcore {

extern const Kernel KERNEL_POPCNT = {"popcnt", isa_popcnt::search_root, isa_popcnt::evaluate_entry,
                                     isa_popcnt::perft_node};

}  // namespace flipcore
