// Zobrist keys: the key set an AI data file carries, and the key of a position
// with its side to move, from scratch and after a move.
//
// A key stored in the table means a position only under the key set it was
// computed with, so the two travel together (see search/ai_data.hpp); nothing
// here is global. Keys are made in one place: from one 32-bit draw of the
// system's random source, through MT19937-64 (keys_from_seed), or read from a
// file.
#pragma once

#include <cstdint>

#include "rules/bitboard.hpp"
#include "rules/board.hpp"
#include "rules/isa.hpp"
#include "search/position_key.hpp"

namespace flipcore {

// z1[q] / z2[q]: a disc of side 1 / side 2 on square q; k1: side 1 to move; k2:
// any other side to move. A value-initialised set is all zeros, under which every
// position has the key 0.
struct KeySet {
  uint64_t z1[SQUARES] = {};
  uint64_t z2[SQUARES] = {};
  uint64_t k1 = 0;
  uint64_t k2 = 0;
};

// The keys that the draw `seed` gives: 130 outputs of MT19937-64 seeded with it,
// to z1 and z2 alternately, then k1 and k2.
KeySet keys_from_seed(uint32_t seed);
// Fresh keys from one 32-bit draw of the system's random source.
KeySet fresh_keys();

// For each byte of a flip mask and each value of that byte, the XOR of
// z1[q] ^ z2[q] over the squares it holds: a flip mask's part of a key is then
// eight lookups, however many discs it turns over, instead of a loop whose
// length the processor cannot foresee. Derived from one key set; the search
// makes its own for each search.
struct FlipKeys {
  uint64_t by_byte[8][256];
};

FlipKeys flip_keys_of(const KeySet& keys);

// Cells holding 1 or 2 contribute; empty and stray cells do not.
PositionKey position_key(const KeySet& keys, const Discs& discs, int32_t side);
PositionKey position_key(const KeySet& keys, const Board& board, int32_t side);

FLIPCORE_ISA_BEGIN

// The key after `mover` played on `square` and turned over `flips`, with the other
// side to move. Every flipped square is taken to leave the opponent's table and
// enter the mover's.
inline PositionKey key_after_move(const KeySet& keys, PositionKey key, int32_t mover, int square,
                                  uint64_t flips) {
  key ^= (mover == 1 ? keys.z1 : keys.z2)[square];
  for (; flips; flips &= flips - 1) {
    const int q = lowest_square(flips);
    key ^= keys.z1[q] ^ keys.z2[q];
  }
  return key ^ keys.k1 ^ keys.k2;
}

// The same key through `flip_keys`, which must be flip_keys_of(keys).
inline PositionKey key_after_move(const KeySet& keys, const FlipKeys& flip_keys, PositionKey key,
                                  int32_t mover, int square, uint64_t flips) {
  key ^= (mover == 1 ? keys.z1 : keys.z2)[square] ^ keys.k1 ^ keys.k2;
  for (int byte = 0; byte < 8; ++byte) key ^= flip_keys.by_byte[byte][flips >> (8 * byte) & 0xFF];
  return key;
}

FLIPCORE_ISA_END
}  // namespace flipcore
