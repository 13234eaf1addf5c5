// Zobrist keys: the module-wide key set and the key of a position with its side
// to move, from scratch and after a move.
#pragma once

#include <cstdint>

#include "rules/bitboard.hpp"
#include "rules/board.hpp"
#include "rules/isa.hpp"
#include "search/position_key.hpp"

namespace flipcore {

// Z1[q] / Z2[q]: a disc of side 1 / side 2 on square q. K1: side 1 to move; K2:
// any other side to move. Filled with fresh random keys when the module loads and
// replaced by `init`.
extern uint64_t Z1[SQUARES];
extern uint64_t Z2[SQUARES];
extern uint64_t K1;
extern uint64_t K2;

// Cells holding 1 or 2 contribute; empty and stray cells do not.
PositionKey position_key(const Discs& discs, int32_t side);
PositionKey position_key(const Board& board, int32_t side);

FLIPCORE_ISA_BEGIN

// The key after `mover` played on `square` and turned over `flips`, with the other
// side to move. Every flipped square is taken to leave the opponent's table and
// enter the mover's.
inline PositionKey key_after_move(PositionKey key, int32_t mover, int square, uint64_t flips) {
  key ^= (mover == 1 ? Z1 : Z2)[square];
  for (; flips; flips &= flips - 1) {
    const int q = lowest_square(flips);
    key ^= Z1[q] ^ Z2[q];
  }
  return key ^ K1 ^ K2;
}

FLIPCORE_ISA_END
}  // namespace flipcore
