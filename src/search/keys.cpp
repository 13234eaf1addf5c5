/*
 * Turns a seed into a set of random words, then XORs chosen words into position keys or into
 * per-byte tables of flip changes.
 */
#include "search/keys.hpp"

#include <random>

namespace flipcore {

KeySet keys_from_seed(uint32_t seed) {
  std::mt19937_64 engine(seed);
  KeySet keys;
  for (int q = 0; q < SQUARES; ++q) {
    // The draw order is part of the result: swapping any two draws gives the same seed different
    // keys.
    keys.z1[q] = engine();
    keys.z2[q] = engine();
  }
  keys.k1 = engine();
  keys.k2 = engine();
  return keys;
}

KeySet fresh_keys() {
  std::random_device source;
  return keys_from_seed(static_cast<uint32_t>(source()));
}

FlipKeys flip_keys_of(const KeySet& keys) {
  FlipKeys flip_keys;
  for (int byte = 0; byte < 8; ++byte) {
    uint64_t* row = flip_keys.by_byte[byte];
    row[0] = 0;
    // Each value from the one without its lowest square.
    for (int value = 1; value < 256; ++value) {
      const int q = 8 * byte + __builtin_ctz(static_cast<unsigned>(value));
      // The smaller index is already filled: for byte 1, value 6, q is 9 and row[6] extends
      // row[4].
      row[value] = row[value & (value - 1)] ^ keys.z1[q] ^ keys.z2[q];
    }
  }
  return flip_keys;
}

PositionKey position_key(const KeySet& keys, const Discs& discs, int32_t side) {
  // Exactly one side word goes in, so XORing k1 ^ k2 later switches the side to move.
  PositionKey key = side == 1 ? keys.k1 : keys.k2;
  for (int q = 0; q < SQUARES; ++q) {
    if (discs.side1 >> q & 1) key ^= keys.z1[q];
    if (discs.side2 >> q & 1) key ^= keys.z2[q];
  }
  return key;
}

PositionKey position_key(const KeySet& keys, const Board& board, int32_t side) {
  return position_key(keys, discs_of(board), side);
}

}  // namespace flipcore
