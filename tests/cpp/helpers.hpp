// Small builders shared by the engine tests.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "rules/board.hpp"
#include "search/ai_data.hpp"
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

// An empty table under distinct pseudo-random keys, so that positions do not
// share keys.
inline AiData seeded_ai_data(uint32_t seed) {
  AiData data;
  data.keys = keys_from_seed(seed);
  return data;
}

}  // namespace flipcore::testing
