#include "search/keys.hpp"

namespace flipcore {

uint64_t Z1[SQUARES];
uint64_t Z2[SQUARES];
uint64_t K1;
uint64_t K2;

PositionKey position_key(const Discs& discs, int32_t side) {
  PositionKey key = side == 1 ? K1 : K2;
  for (int q = 0; q < SQUARES; ++q) {
    if (discs.side1 >> q & 1) key ^= Z1[q];
    if (discs.side2 >> q & 1) key ^= Z2[q];
  }
  return key;
}

PositionKey position_key(const Board& board, int32_t side) {
  return position_key(discs_of(board), side);
}

}  // namespace flipcore
