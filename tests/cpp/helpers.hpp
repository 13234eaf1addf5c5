// Small builders shared by the engine tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>

#include "rules/board.hpp"
#include "rules/evaluate.hpp"
#include "rules/moves.hpp"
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

// The position after `plies` random legal moves from the start (a side without a
// move passes; the game may end sooner), with three stray cells (3 or -1) put on
// random squares when `strays` says so.
inline Board random_position(std::mt19937& rng, int plies, bool strays) {
  Discs d = discs_of(start_board());
  int32_t side = 1;
  for (int ply = 0; ply < plies; ++ply) {
    uint64_t legal = mobility_mask(d, side);
    if (!legal) {
      side = opponent_of(side);
      legal = mobility_mask(d, side);
      if (!legal) break;
    }
    for (int skip = static_cast<int>(rng() % static_cast<unsigned>(popcount(legal))); skip > 0;
         --skip)
      legal &= legal - 1;
    const int q = lowest_square(legal);
    apply_move(d, side, q, collect_flips(d, side, q));
    side = opponent_of(side);
  }
  Board b = board_of(d);
  if (strays)
    for (int i = 0; i < 3; ++i) b[rng() % 64] = (rng() % 2) ? 3 : -1;
  return b;
}

}  // namespace flipcore::testing
