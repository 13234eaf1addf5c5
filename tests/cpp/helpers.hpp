// Small builders shared by the engine tests.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "persist/ai_data.hpp"
#include "rules/board.hpp"
#include "search/keys.hpp"

namespace flipcore::testing {

struct Disc {
  int col;
  int row;
  int32_t value;
};

inline Board board_with(std::initializer_list<Disc> discs) {
  Board b{};
  for (const Disc& d : discs) b[square_of(d.col, d.row)] = d.value;
  return b;
}

inline Board start_board() { return board_with({{3, 3, 2}, {4, 4, 2}, {4, 3, 1}, {3, 4, 1}}); }

// Distinct pseudo-random keys, so that positions do not share keys.
inline void random_keys(uint32_t seed) { fill_keys_from_seed(seed); }

inline void zero_keys() {
  for (int q = 0; q < SQUARES; ++q) Z1[q] = Z2[q] = 0;
  K1 = K2 = 0;
}

}  // namespace flipcore::testing
