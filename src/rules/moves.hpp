// Making and taking back moves on the bitboard form.
//
// Flips are a mask. A move writes the mover on its square and on every flipped
// square; taking it back empties the square and writes the mover's opponent on
// every flipped square. On a board of 0, 1 and 2 cells that restores it exactly;
// a stray cell that was turned over comes back as an opponent disc.
#pragma once

#include <cassert>
#include <cstdint>

#include "rules/board.hpp"
#include "rules/discs.hpp"
#include "rules/flips.hpp"
#include "rules/isa.hpp"
#include "rules/legal_moves.hpp"

namespace flipcore {

FLIPCORE_ISA_BEGIN

// The squares `mover` (1 or 2) turns over by playing on `square`; empty when the
// square is taken or brackets nothing.
inline uint64_t collect_flips(const Discs& d, int32_t mover, int square) {
  assert(disjoint(d) && square >= 0 && square < 64);
  if (~empty_squares(d) >> square & 1) return 0;
  return flip_mask(own_discs(d, mover), other_discs(d, mover), square);
}

inline void write_side(Discs& d, int32_t side, uint64_t squares) {
  const uint64_t to_side1 = side == 1 ? squares : 0;
  d.side1 = (d.side1 & ~squares) | to_side1;
  d.side2 = (d.side2 & ~squares) | (squares ^ to_side1);
  d.stray &= ~squares;
}

// The move must have been found on this position: its square empty, its flips
// all held by the other side (stray cells included).
inline void apply_move(Discs& d, int32_t mover, int square, uint64_t flips) {
  assert(disjoint(d) && square >= 0 && square < 64);
  assert((empty_squares(d) >> square & 1) && (flips & ~other_discs(d, mover)) == 0);
  write_side(d, mover, flips | uint64_t{1} << square);
}

// Takes back the move just made: its square and its flips hold the mover's discs.
inline void undo_move(Discs& d, int32_t mover, int square, uint64_t flips) {
  assert(disjoint(d) && square >= 0 && square < 64);
  const uint64_t target = uint64_t{1} << square;
  assert(((target | flips) & ~own_discs(d, mover)) == 0);
  d.side1 &= ~target;
  d.side2 &= ~target;
  d.stray &= ~target;
  write_side(d, opponent_of(mover), flips);
}

FLIPCORE_ISA_END
}  // namespace flipcore
