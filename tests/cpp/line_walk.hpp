// The rules as stated, one line at a time over the array board, to hold the
// bitboard code against; and random boards to hold it on.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "rules/board.hpp"
#include "rules/directions.hpp"

namespace flipcore::testing {

// The squares `mover` turns over by playing on (col, row), in direction order.
inline std::vector<int> walked_flips(const Board& b, int32_t mover, int col, int row) {
  std::vector<int> flips;
  if (b[square_of(col, row)] != 0) return flips;
  for (const Direction& d : DIRECTIONS) {
    std::vector<int> run;
    int x = col + d.dcol, y = row + d.drow;
    while (x >= 0 && x < 8 && y >= 0 && y < 8 && b[square_of(x, y)] != 0 &&
           b[square_of(x, y)] != mover) {
      run.push_back(square_of(x, y));
      x += d.dcol;
      y += d.drow;
    }
    if (x >= 0 && x < 8 && y >= 0 && y < 8 && b[square_of(x, y)] == mover)
      flips.insert(flips.end(), run.begin(), run.end());
  }
  return flips;
}

inline uint64_t mask_of(const std::vector<int>& squares) {
  uint64_t m = 0;
  for (int q : squares) m |= uint64_t{1} << q;
  return m;
}

// The squares where `mover` has a bracketing line.
inline uint64_t walked_moves(const Board& b, int32_t mover) {
  uint64_t moves = 0;
  for (int q = 0; q < SQUARES; ++q)
    if (!walked_flips(b, mover, col_of(q), row_of(q)).empty()) moves |= uint64_t{1} << q;
  return moves;
}

// Boards from nearly empty to nearly full; on every third, some stray cells
// (3 and -1, which the rules treat alike).
inline Board random_board(std::mt19937& rng, int trial) {
  const unsigned empty_percent = 5 + static_cast<unsigned>(trial * 37) % 90;
  const bool strays = trial % 3 == 0;
  Board b{};
  for (int q = 0; q < SQUARES; ++q) {
    if (rng() % 100 < empty_percent) continue;
    const unsigned r = rng() % 16;
    b[q] = strays && r == 0 ? 3 : strays && r == 1 ? -1 : 1 + static_cast<int32_t>(r % 2);
  }
  return b;
}

}  // namespace flipcore::testing
