/*
 * Fills Zobrist key sets from a seeded generator and folds a position's discs and side to move
 * into one key by XOR.
 */
#include "search/keys.hpp"

#include <random>

namespace flipcore {

KeySet keys_from_seed(uint32_t seed) {
  std::mt19937_64 engine(seed);
  KeySet keys;
  for (int q = 0; q < SQUARES; ++q) {
    // The draw order matters: swapping these two calls would change the set a seed gives.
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

PositionKey position_key(const KeySet& keys, const Discs& discs, int32_t side) {
  PositionKey key = side == 1 ? keys.k1 : keys.k2;
  for (int q = 0; q < SQUARES; ++q) {
    // XOR ignores order, so key_after_move can reach the same key by toggling only what changed.
    if (discs.side1 >> q & 1) key ^= keys.z1[q];
    if (discs.side2 >> q & 1) key ^= keys.z2[q];
  }
  return key;
}

PositionKey position_key(const KeySet& keys, const Board& board, int32_t side) {
  return position_key(keys, discs_of(board), side);
}

}  // namespace flipcore
