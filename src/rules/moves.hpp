// Making and taking back moves on the bitboard form.
//
// Flips are a mask. A move writes the mover on its square and on every flipped
// square; taking it back empties the square and writes the mover's opponent on
// every flipped square. On a board of 0, 1 and 2 cells that restores it exactly;
// a stray cell that was turned over comes back as an opponent disc.
#pragma once

#include <cstdint>

#include "rules/bitboard.hpp"
#include "rules/board.hpp"
#include "rules/isa.hpp"

namespace flipcore {

FLIPCORE_ISA_BEGIN

inline uint64_t empty_squares(const Discs& d) { return ~(d.side1 | d.side2 | d.stray); }

// Side 1's discs for side 1, side 2's for any other side.
inline uint64_t own_discs(const Discs& d, int32_t side) { return side == 1 ? d.side1 : d.side2; }

// Every nonzero cell that is not the side's own counts as an opponent disc.
inline uint64_t other_discs(const Discs& d, int32_t side) {
  return (d.side1 | d.side2 | d.stray) & ~own_discs(d, side);
}

// The squares `mover` (1 or 2) turns over by playing on `square`; empty when the
// square is taken or brackets nothing.
inline uint64_t collect_flips(const Discs& d, int32_t mover, int square) {
  if (~empty_squares(d) >> square & 1) return 0;
  return flip_mask(own_discs(d, mover), other_discs(d, mover), square);
}

inline void write_side(Discs& d, int32_t side, uint64_t squares) {
  const uint64_t to_side1 = side == 1 ? squares : 0;
  d.side1 = (d.side1 & ~squares) | to_side1;
  d.side2 = (d.side2 & ~squares) | (squares ^ to_side1);
  d.stray &= ~squares;
}

inline void apply_move(Discs& d, int32_t mover, int square, uint64_t flips) {
  write_side(d, mover, flips | uint64_t{1} << square);
}

inline void undo_move(Discs& d, int32_t mover, int square, uint64_t flips) {
  const uint64_t target = uint64_t{1} << square;
  d.side1 &= ~target;
  d.side2 &= ~target;
  d.stray &= ~target;
  write_side(d, opponent_of(mover), flips);
}

FLIPCORE_ISA_END
}  // namespace flipcore
