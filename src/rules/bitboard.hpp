// Bit-parallel line walking over square-indexed bitboards.
//
// A step in direction (dcol, drow) moves square q to q + drow * 8 + dcol, a shift
// of the whole board by that amount. Steps with a column component would wrap
// from one edge to the other, so the runs they walk are confined to columns 1..6:
// a run square in column 0 or 7 can never be bracketed in such a direction.
#pragma once

#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "rules/isa.hpp"

namespace flipcore {
FLIPCORE_ISA_BEGIN

constexpr uint64_t INNER_COLUMNS = 0x7E7E7E7E7E7E7E7EULL;

inline int popcount(uint64_t x) {
#if defined(__POPCNT__) || !(defined(__x86_64__) || defined(__i386__))
  return __builtin_popcountll(x);
#else
  // Without the instruction GCC calls a library routine; this is faster inline.
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
#endif
}

inline int lowest_square(uint64_t x) { return __builtin_ctzll(x); }

// Lines are walked a whole board at a time by shifting: a step in direction
// (dcol, drow) moves square q to q + drow * 8 + dcol. The four shift amounts
// each serve a direction towards higher square indices and its opposite:
//   1: (+1, 0) and (-1, 0)      8: (0, +1) and (0, -1)
//   9: (+1, +1) and (-1, -1)    7: (-1, +1) and (+1, -1)

// The moves along one shift amount S, both ways: occluded fills (Kogge-Stone)
// grow the own discs over `through` squares in three doubling steps, and the
// square just past a run is a move. The masks of doubled runs for the downward
// fill are those of the upward one, shifted: through & (through >> S) is
// (through & (through << S)) >> S, and so on.
template <int S>
inline uint64_t moves_both_ways(uint64_t own, uint64_t through) {
  const uint64_t pairs_up = through & (through << S);
  const uint64_t quads_up = pairs_up & (pairs_up << (2 * S));
  const uint64_t pairs_down = pairs_up >> S;
  const uint64_t quads_down = quads_up >> (3 * S);
  uint64_t up = own | (through & (own << S));
  uint64_t down = own | (through & (own >> S));
  up |= pairs_up & (up << (2 * S));
  down |= pairs_down & (down >> (2 * S));
  up |= quads_up & (up << (4 * S));
  down |= quads_down & (down >> (4 * S));
  return ((up & ~own) << S) | ((down & ~own) >> S);
}

// Empty squares from which at least one line runs over `opp` discs and ends on an
// `own` disc: the squares where `own` may play. The runs are grown from the own
// discs; the square just past a run is a move when it is empty.
#if defined(__AVX2__)
typedef uint64_t v4 __attribute__((vector_size(32)));

// The four directions towards higher squares and their opposites, one lane each;
// the moves of every lane, not yet joined.
inline v4 moves_by_lane(uint64_t own, uint64_t opp) {
  const v4 step = {1, 8, 9, 7};
  const v4 through = v4{INNER_COLUMNS, ~0ULL, INNER_COLUMNS, INNER_COLUMNS} & opp;
  const v4 start = v4{own, own, own, own};
  const v4 pairs_up = through & (through << step);
  const v4 quads_up = pairs_up & (pairs_up << (step * 2));
  const v4 pairs_down = pairs_up >> step;
  const v4 quads_down = quads_up >> (step * 3);
  v4 up = start | (through & (start << step));
  v4 down = start | (through & (start >> step));
  up |= pairs_up & (up << (step * 2));
  down |= pairs_down & (down >> (step * 2));
  up |= quads_up & (up << (step * 4));
  down |= quads_down & (down >> (step * 4));
  return ((up & ~start) << step) | ((down & ~start) >> step);
}

inline uint64_t join_lanes(v4 lanes) {
  const __m256i v = reinterpret_cast<__m256i>(lanes);
  const __m128i half = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<uint64_t>(
      _mm_cvtsi128_si64(_mm_or_si128(half, _mm_unpackhi_epi64(half, half))));
}
#endif

inline uint64_t legal_moves(uint64_t own, uint64_t opp, uint64_t empty) {
#if defined(__AVX2__)
  return join_lanes(moves_by_lane(own, opp)) & empty;
#else
  const uint64_t inner = opp & INNER_COLUMNS;
  return (moves_both_ways<1>(own, inner) | moves_both_ways<8>(own, opp) |
          moves_both_ways<9>(own, inner) | moves_both_ways<7>(own, inner)) &
         empty;
#endif
}

// The legal squares of two sides at once (own1 against opp1, own2 against opp2),
// as the evaluation needs both. Every step shifts both boards by the same amount,
// so plain two-lane vectors (SSE2 on any x86-64) carry the pair.
struct MovePair {
  uint64_t first;
  uint64_t second;
};

template <int S>
inline void both_directions(uint64_t* moves, const uint64_t* own, const uint64_t* through) {
  typedef uint64_t v2 __attribute__((vector_size(16)));
  const v2 start = {own[0], own[1]};
  const v2 pass = {through[0], through[1]};
  const v2 pairs_up = pass & (pass << S);
  const v2 quads_up = pairs_up & (pairs_up << (2 * S));
  v2 up = start | (pass & (start << S));
  v2 down = start | (pass & (start >> S));
  up |= pairs_up & (up << (2 * S));
  down |= (pairs_up >> S) & (down >> (2 * S));
  up |= quads_up & (up << (4 * S));
  down |= (quads_up >> (3 * S)) & (down >> (4 * S));
  const v2 found = ((up & ~start) << S) | ((down & ~start) >> S);
  moves[0] |= found[0];
  moves[1] |= found[1];
}

inline MovePair legal_moves_pair(uint64_t own1, uint64_t opp1, uint64_t own2, uint64_t opp2,
                                 uint64_t empty) {
#if defined(__AVX2__)
  const __m256i a = reinterpret_cast<__m256i>(moves_by_lane(own1, opp1));
  const __m256i b = reinterpret_cast<__m256i>(moves_by_lane(own2, opp2));
  // [a0|a1, b0|b1, a2|a3, b2|b3], then the two halves together.
  const __m256i pairs = _mm256_or_si256(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
  const __m128i both =
      _mm_or_si128(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
  return {static_cast<uint64_t>(_mm_cvtsi128_si64(both)) & empty,
          static_cast<uint64_t>(_mm_extract_epi64(both, 1)) & empty};
#else
  const uint64_t own[2] = {own1, own2};
  const uint64_t opp[2] = {opp1, opp2};
  const uint64_t inner[2] = {opp1 & INNER_COLUMNS, opp2 & INNER_COLUMNS};
  uint64_t moves[2] = {0, 0};
  both_directions<1>(moves, own, inner);
  both_directions<8>(moves, own, opp);
  both_directions<9>(moves, own, inner);
  both_directions<7>(moves, own, inner);
  return {moves[0] & empty, moves[1] & empty};
#endif
}

// The squares from each square outward in each direction, to the board's edge;
// the four rays of a square side by side, so that they load as one vector.
struct Rays {
  uint64_t up[64][4];    // directions (+1, 0), (+1, +1), (0, +1), (-1, +1)
  uint64_t down[64][4];  // directions (-1, 0), (-1, -1), (0, -1), (+1, -1)
};

constexpr Rays make_rays() {
  constexpr int dcol[8] = {+1, +1, 0, -1, -1, -1, 0, +1};
  constexpr int drow[8] = {0, +1, +1, +1, 0, -1, -1, -1};
  Rays rays{};
  for (int d = 0; d < 8; ++d)
    for (int q = 0; q < 64; ++q) {
      uint64_t ray = 0;
      for (int c = (q & 7) + dcol[d], r = (q >> 3) + drow[d]; c >= 0 && c < 8 && r >= 0 && r < 8;
           c += dcol[d], r += drow[d])
        ray |= uint64_t{1} << (r * 8 + c);
      (d < 4 ? rays.up[q][d] : rays.down[q][d - 4]) = ray;
    }
  return rays;
}

alignas(32) constexpr Rays RAY_TABLE = make_rays();

// The discs that `own` turns over by playing on the empty square `square`: along
// each ray, the `opp` discs before the first other square, when that square is
// an `own` disc. Rays towards higher squares meet that square as their lowest
// bit; the others meet it as their highest, found by smearing the bits down.
// Branch-free: which lines bracket is unpredictable.
inline uint64_t flip_mask(uint64_t own, uint64_t opp, int square) {
#if defined(__AVX2__)
  typedef uint64_t v4 __attribute__((vector_size(32)));
  typedef int64_t s4 __attribute__((vector_size(32)));
  v4 up, down;
  __builtin_memcpy(&up, &RAY_TABLE.up[square], sizeof up);
  __builtin_memcpy(&down, &RAY_TABLE.down[square], sizeof down);
  const v4 up_others = up & ~opp;
  const v4 up_stop = up_others & (0 - up_others);
  const v4 up_flips = up & (up_stop - 1) & (v4)((s4)((up_stop & own) != 0));
  v4 smear = down & ~opp;
  smear |= smear >> 1;
  smear |= smear >> 2;
  smear |= smear >> 4;
  smear |= smear >> 8;
  smear |= smear >> 16;
  smear |= smear >> 32;
  const v4 down_stop = smear ^ (smear >> 1);
  const v4 down_flips = down & ~smear & (v4)((s4)((down_stop & own) != 0));
  const v4 flips = up_flips | down_flips;
  return flips[0] | flips[1] | flips[2] | flips[3];
#else
  uint64_t flips = 0;
  for (int d = 0; d < 4; ++d) {
    const uint64_t ray = RAY_TABLE.up[square][d];
    const uint64_t others = ray & ~opp;
    const uint64_t stop = others & (0 - others);
    flips |= ray & (stop - 1) & (0 - static_cast<uint64_t>((stop & own) != 0));
  }
  for (int d = 0; d < 4; ++d) {
    const uint64_t ray = RAY_TABLE.down[square][d];
    const uint64_t others = ray & ~opp;
    const uint64_t stop = uint64_t{1} << (63 - __builtin_clzll(others | 1));
    flips |= ray & ~((stop << 1) - 1) & (0 - static_cast<uint64_t>((stop & own & others) != 0));
  }
  return flips;
#endif
}

FLIPCORE_ISA_END
}  // namespace flipcore
