// The board-level views of a position that the rules and the evaluation share:
// whose discs are whose, and which squares are empty.
#pragma once

#include <cassert>
#include <cstdint>

#include "rules/board.hpp"
#include "rules/isa.hpp"

namespace flipcore {
FLIPCORE_ISA_BEGIN

// No square is held twice; every engine function may rely on it.
inline bool disjoint(const Discs& d) {
  return (d.side1 & d.side2) == 0 && ((d.side1 | d.side2) & d.stray) == 0;
}

inline uint64_t occupied_squares(const Discs& d) { return d.side1 | d.side2 | d.stray; }

inline uint64_t empty_squares(const Discs& d) { return ~occupied_squares(d); }

// Side 1's discs for side 1, side 2's for any other side.
inline uint64_t own_discs(const Discs& d, int32_t side) { return side == 1 ? d.side1 : d.side2; }

// Every nonzero cell that is not the side's own counts as an opponent disc.
inline uint64_t other_discs(const Discs& d, int32_t side) {
  return occupied_squares(d) & ~own_discs(d, side);
}

FLIPCORE_ISA_END
}  // namespace flipcore
