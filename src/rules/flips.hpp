// The discs a move turns over, from one table of the four lines through each
// square.
//
// Along each line the square splits the line into the part above it (higher
// square indices) and the part below. In either part the discs turned over are
// the `opp` run next to the square, when the first square past it (the
// "outflank") holds an `own` disc. Above the square that first square is the
// lowest non-`opp` bit, which x & -x isolates. Below it, it is the highest:
// under AVX2, four lines at once, found by smearing the non-`opp` squares down
// their lines in three doubling steps (or, under AVX-512, read off each lane's
// leading-zero count); otherwise the board is read mirrored top
// to bottom, where the lower parts of the column and the diagonals are upper
// parts, and only the row's left part needs a leading-zero count. Branch-free:
// which lines bracket is unpredictable.
#pragma once

#include <cassert>
#include <cstdint>
#include <initializer_list>
#if defined(__AVX512CD__)
#include <immintrin.h>
#endif

#include "rules/bitboard.hpp"
#include "rules/isa.hpp"

namespace flipcore {

// The squares of each line through each square, the square itself left out, in
// the order of the shift amounts 1 (row), 8 (column), 9 (diagonal) and 7 (the
// other diagonal), so that the four load as one vector: the parts above the
// square (higher square indices) and below it apart, so that no mask of the
// square's own is needed to split them.
struct LineTable {
  uint64_t above[64][4];
  uint64_t below[64][4];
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
          (way == 1 ? table.above : table.below)[q][i] |= uint64_t{1} << (r * 8 + c);
  return table;
}

alignas(32) constexpr LineTable LINE_TABLE = make_line_table();

FLIPCORE_ISA_BEGIN

// The discs turned over along the parts of lines above a square (`up`, one part
// a lane): the `opp` run from the square up to the first other square, when that
// square (the lowest bit left) holds an `own` disc.
template <typename Lanes>
inline Lanes flips_above(const Lanes& up, const Lanes& own, const Lanes& opp) {
  const Lanes stops = up & ~opp;
  const Lanes outflank = stops & (0 - stops) & own;
  // outflank - 1 covers the run; the top bit of outflank | -outflank says
  // whether there is one.
  return up & (outflank - ((outflank | (0 - outflank)) >> 63));
}

#if defined(__AVX2__)
// The discs that `own` turns over by playing on the empty square `square`, in
// each of four lanes: the copies that a vector of the position after the move
// starts from (made in the register, not through a general one).
inline Lanes4 flip_lanes(uint64_t own, uint64_t opp, int square) {
  assert(square >= 0 && square < 64);
  assert((own & opp) == 0 && ((own | opp) >> square & 1) == 0);
  Lanes4 up, down;
  __builtin_memcpy(&up, &LINE_TABLE.above[square], sizeof up);
  __builtin_memcpy(&down, &LINE_TABLE.below[square], sizeof down);
  const Lanes4 up_flips = flips_above(up, Lanes4{} + own, Lanes4{} + opp);
  const Lanes4 down_stops = down & ~opp;
#if defined(__AVX512CD__) && defined(__AVX512VL__)
  // The highest stop, by its leading zeros: 64 where a line has none, and a
  // variable shift by 64 or more gives 0.
  const Lanes4 zeros = (Lanes4)_mm256_lzcnt_epi64((__m256i)down_stops);
  const Lanes4 down_outflank =
      (Lanes4)_mm256_srlv_epi64((__m256i)(Lanes4{} + (uint64_t{1} << 63)), (__m256i)zeros) & own;
#else
  const Lanes4 step = {1, 8, 9, 7};
  Lanes4 beyond = down_stops | (down_stops >> step);
  beyond |= beyond >> (step * 2);
  beyond |= beyond >> (step * 4);
  const Lanes4 down_outflank = down_stops & ~(beyond >> step) & own;
#endif
  const Lanes4 down_flips = down & (0 - (down_outflank << 1));
  const Lanes4 flips = up_flips | down_flips;
  const Lanes4 halves = flips | __builtin_shufflevector(flips, flips, 2, 3, 0, 1);
  return halves | __builtin_shufflevector(halves, halves, 1, 0, 3, 2);
}
#endif

// The discs that `own` turns over by playing on the empty square `square`.
inline uint64_t flip_mask(uint64_t own, uint64_t opp, int square) {
  assert(square >= 0 && square < 64);
  assert((own & opp) == 0 && ((own | opp) >> square & 1) == 0);
#if defined(__AVX2__)
  return flip_lanes(own, opp, square)[0];
#else
  // Two lines a lane. Mirrored top to bottom (a byte swap, which takes square q
  // to q ^ 56), the parts of the column and the diagonals below the square become
  // parts above the mirrored square; only the row's part to the left is left for
  // a leading-zero count.
  const int mirrored = square ^ 56;
  const Lanes2 own2 = Lanes2{} + own;
  const Lanes2 opp2 = Lanes2{} + opp;
  const Lanes2 own_mirrored = Lanes2{} + __builtin_bswap64(own);
  const Lanes2 opp_mirrored = Lanes2{} + __builtin_bswap64(opp);
  Lanes2 up[2], up_mirrored[2];
  __builtin_memcpy(up, &LINE_TABLE.above[square], sizeof up);
  __builtin_memcpy(up_mirrored, &LINE_TABLE.above[mirrored], sizeof up_mirrored);
  const Lanes2 here = flips_above(up[0], own2, opp2) | flips_above(up[1], own2, opp2);
  // The mirrored row is the row itself: its lane is left out.
  const Lanes2 there =
      flips_above(up_mirrored[0] & Lanes2{0, ~uint64_t{0}}, own_mirrored, opp_mirrored) |
      flips_above(up_mirrored[1], own_mirrored, opp_mirrored);
  const uint64_t left = LINE_TABLE.below[square][0];
  const uint64_t left_stops = left & ~opp;
  const uint64_t left_first = uint64_t{1} << (63 - __builtin_clzll(left_stops | 1));
  const uint64_t left_outflank = left_first & left_stops & own;
  return here[0] | here[1] | __builtin_bswap64(there[0] | there[1]) |
         (left & (0 - (left_outflank << 1)));
#endif
}

FLIPCORE_ISA_END
}  // namespace flipcore
