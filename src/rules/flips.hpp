// The discs a move turns over, from one table of the four lines through each
// square.
//
// Along each line the square splits the line into the part above it (higher
// square indices) and the part below. In either part the discs turned over are
// the `opp` run next to the square, when the first square past it (the
// "outflank") holds an `own` disc. Above the square that first square is the
// lowest non-`opp` bit; below it, the highest, found with a leading-zero count on
// one board or, four lines at once, by smearing the non-`opp` squares down their
// line in three doubling steps. Branch-free: which lines bracket is unpredictable.
#pragma once

#include <cassert>
#include <cstdint>
#include <initializer_list>

#include "rules/bitboard.hpp"
#include "rules/isa.hpp"

namespace flipcore {

// The squares of each line through each square, the square itself left out, in
// the order of the shift amounts 1 (row), 8 (column), 9 (diagonal) and 7 (the
// other diagonal), so that the four load as one vector.
struct LineTable {
  uint64_t lines[64][4];
};

constexpr LineTable make_line_table() {
  constexpr int dcol[4] = {1, 0, 1, -1};
  constexpr int drow[4] = {0, 1, 1, 1};
  LineTable table{};
  for (int q = 0; q < 64; ++q)
    for (int i = 0; i < 4; ++i)
      for (int way : {1, -1})
        for (int c = (q & 7) + way * dcol[i], r = (q >> 3) + way * drow[i];
             c >= 0 && c < 8 && r >= 0 && r < 8; c += way * dcol[i], r += way * drow[i])
          table.lines[q][i] |= uint64_t{1} << (r * 8 + c);
  return table;
}

alignas(32) constexpr LineTable LINE_TABLE = make_line_table();

FLIPCORE_ISA_BEGIN

// The discs that `own` turns over by playing on the empty square `square`.
inline uint64_t flip_mask(uint64_t own, uint64_t opp, int square) {
  assert(square >= 0 && square < 64);
  assert((own & opp) == 0 && ((own | opp) >> square & 1) == 0);
  const uint64_t above = ~uint64_t{1} << square;
  const uint64_t below = (uint64_t{1} << square) - 1;
#if defined(__AVX2__)
  typedef int64_t Signed4 __attribute__((vector_size(32)));
  const Lanes4 step = {1, 8, 9, 7};
  Lanes4 line;
  __builtin_memcpy(&line, &LINE_TABLE.lines[square], sizeof line);
  const Lanes4 up = line & above;
  const Lanes4 down = line & below;
  const Lanes4 up_stops = up & ~opp;
  const Lanes4 up_outflank = up_stops & (0 - up_stops) & own;
  // outflank - 1 covers the run; adding the "not zero" mask (-1) subtracts it.
  const Lanes4 up_flips = up & (up_outflank + (Lanes4)(Signed4)(up_outflank != 0));
  const Lanes4 down_stops = down & ~opp;
  Lanes4 beyond = down_stops | (down_stops >> step);
  beyond |= beyond >> (step * 2);
  beyond |= beyond >> (step * 4);
  const Lanes4 down_outflank = down_stops & ~(beyond >> step) & own;
  const Lanes4 down_flips = down & (0 - (down_outflank << 1));
  const Lanes4 flips = up_flips | down_flips;
  const Lanes2 half = __builtin_shufflevector(flips, flips, 0, 1) |
                      __builtin_shufflevector(flips, flips, 2, 3);
  return half[0] | half[1];
#else
  uint64_t flips = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t line = LINE_TABLE.lines[square][i];
    const uint64_t up = line & above;
    const uint64_t down = line & below;
    const uint64_t up_stops = up & ~opp;
    const uint64_t up_outflank = up_stops & (0 - up_stops) & own;
    flips |= up & (up_outflank - (up_outflank != 0));
    const uint64_t down_stops = down & ~opp;
    const uint64_t down_first = uint64_t{1} << (63 - __builtin_clzll(down_stops | 1));
    const uint64_t down_outflank = down_first & down_stops & own;
    flips |= down & (0 - (down_outflank << 1));
  }
  return flips;
#endif
}

FLIPCORE_ISA_END
}  // namespace flipcore
