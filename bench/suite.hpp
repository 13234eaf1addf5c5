// The benchmark's fixed positions: seeded random playouts from the start.
#pragma once

#include <random>
#include <vector>

#include "rules/board.hpp"
#include "rules/evaluate.hpp"
#include "rules/moves.hpp"

namespace bench {

struct Position {
  flipcore::Board board;
  int32_t side;
};

inline flipcore::Board start_board() {
  flipcore::Board b{};
  b[flipcore::square_of(3, 3)] = b[flipcore::square_of(4, 4)] = 2;
  b[flipcore::square_of(4, 3)] = b[flipcore::square_of(3, 4)] = 1;
  return b;
}

// A position with `discs` discs reached by random legal moves (passing when the
// side to move has none); empty when the game ended first.
inline bool playout(std::mt19937_64& rng, int discs, Position& out) {
  using namespace flipcore;
  Discs d = discs_of(start_board());
  int32_t side = 1;
  while (popcount(d.side1 | d.side2) < discs) {
    uint64_t legal = mobility_mask(d, side);
    if (!legal) {
      side = opponent_of(side);
      legal = mobility_mask(d, side);
      if (!legal) return false;
    }
    for (int skip = static_cast<int>(rng() % static_cast<uint64_t>(popcount(legal))); skip > 0;
         --skip)
      legal &= legal - 1;
    const int q = lowest_square(legal);
    apply_move(d, side, q, collect_flips(d, side, q));
    side = opponent_of(side);
  }
  if (!mobility_mask(d, side)) return false;
  out = Position{board_of(d), side};
  return true;
}

// `count` positions with 8 to 50 discs, evenly spread.
inline std::vector<Position> suite(int count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Position> positions;
  while (static_cast<int>(positions.size()) < count) {
    const int discs = 8 + static_cast<int>(positions.size()) * 42 / (count - 1);
    Position p;
    if (playout(rng, discs, p)) positions.push_back(p);
  }
  return positions;
}

}  // namespace bench
