// Legal squares by occluded fills, one board or several at a time.
//
// A step in direction (dcol, drow) moves square q to q + drow * 8 + dcol, a shift
// of the whole board by that amount. The four shift amounts each serve a
// direction towards higher squares and its opposite:
//   1: (+1, 0) and (-1, 0)      8: (0, +1) and (0, -1)
//   9: (+1, +1) and (-1, -1)    7: (-1, +1) and (+1, -1)
// Steps with a column component would wrap from one edge to the next row, so the
// runs they walk are confined to columns 1..6: a disc in column 0 or 7 can never
// be turned over in such a direction, so it stops the run there.
#pragma once

#include <cassert>
#include <cstdint>

#include "rules/bitboard.hpp"
#include "rules/isa.hpp"

namespace flipcore {

constexpr uint64_t INNER_COLUMNS = 0x7E7E7E7E7E7E7E7EULL;

// The legal squares of two sides, as the evaluation needs both.
struct MovePair {
  uint64_t first;
  uint64_t second;
};

FLIPCORE_ISA_BEGIN

// Adds to `moves` the squares just past a run of `through` squares that starts
// next to an `own` disc, along `step` both ways: occluded fills (Kogge-Stone) grow
// the own discs over `through` in three doubling steps, which cover the longest
// run of six. `Lanes` is one board (uint64_t) or a vector of boards, each lane
// with its own `step` (a vector of per-lane amounts) or all with one (an int).
// The masks of doubled runs for the downward fill are those of the upward one,
// shifted: through & (through >> S) is (through & (through << S)) >> S, and so
// on. The result is added to `moves` rather than returned, and the arguments pass
// by reference, so that no wide vector's calling convention is ever in question.
template <typename Lanes, typename Step>
inline void add_moves_along(Lanes& moves, const Lanes& own, const Lanes& through,
                            const Step& step) {
  const Lanes pairs_up = through & (through << step);
  const Lanes quads_up = pairs_up & (pairs_up << (step * 2));
  const Lanes pairs_down = pairs_up >> step;
  const Lanes quads_down = quads_up >> (step * 3);
  Lanes up = own | (through & (own << step));
  Lanes down = own | (through & (own >> step));
  up |= pairs_up & (up << (step * 2));
  down |= pairs_down & (down >> (step * 2));
  up |= quads_up & (up << (step * 4));
  down |= quads_down & (down >> (step * 4));
  moves |= ((up & ~own) << step) | ((down & ~own) >> step);
}

#if defined(__AVX2__)
// The four shift amounts side by side, one lane each (AVX2 shifts lanes by
// different amounts), for one side.
inline Lanes4 lines_of(uint64_t own, uint64_t opp, Lanes4& through) {
  through = Lanes4{INNER_COLUMNS, ~0ULL, INNER_COLUMNS, INNER_COLUMNS} & opp;
  return Lanes4{own, own, own, own};
}

inline uint64_t join(Lanes4 lanes) {
  const Lanes2 half =
      __builtin_shufflevector(lanes, lanes, 0, 1) | __builtin_shufflevector(lanes, lanes, 2, 3);
  return half[0] | half[1];
}

// Eight lanes as two 4-lane registers, side by side through one fill: the two
// sides' dependency chains interleave. (GCC's own 8-lane vectors would do the
// same arithmetic but build and take apart their halves through memory.)
struct Lanes4x2 {
  Lanes4 a, b;
};

inline Lanes4x2 operator&(const Lanes4x2& x, const Lanes4x2& y) { return {x.a & y.a, x.b & y.b}; }
inline Lanes4x2 operator|(const Lanes4x2& x, const Lanes4x2& y) { return {x.a | y.a, x.b | y.b}; }
inline Lanes4x2 operator~(const Lanes4x2& x) { return {~x.a, ~x.b}; }
inline Lanes4x2 operator<<(const Lanes4x2& x, const Lanes4x2& n) {
  return {x.a << n.a, x.b << n.b};
}
inline Lanes4x2 operator>>(const Lanes4x2& x, const Lanes4x2& n) {
  return {x.a >> n.a, x.b >> n.b};
}
inline Lanes4x2 operator*(const Lanes4x2& x, int k) { return {x.a * k, x.b * k}; }
inline Lanes4x2& operator|=(Lanes4x2& x, const Lanes4x2& y) { return x = x | y; }
#endif

// Empty squares from which at least one line runs over `opp` discs and ends on an
// `own` disc: the squares where `own` may play.
inline uint64_t legal_moves(uint64_t own, uint64_t opp, uint64_t empty) {
  assert((own & opp) == 0 && ((own | opp) & empty) == 0);
#if defined(__AVX2__)
  Lanes4 through;
  const Lanes4 start = lines_of(own, opp, through);
  Lanes4 moves = {};
  add_moves_along(moves, start, through, Lanes4{1, 8, 9, 7});
  return join(moves) & empty;
#else
  const uint64_t inner = opp & INNER_COLUMNS;
  uint64_t moves = 0;
  add_moves_along(moves, own, inner, 1);
  add_moves_along(moves, own, opp, 8);
  // Both diagonals in one two-lane fill: the board and its mirror image top to
  // bottom (a byte swap), in which a step of 9 walks the other diagonal.
  const Lanes2 mirrored_own = {own, __builtin_bswap64(own)};
  const Lanes2 mirrored_inner = {inner, __builtin_bswap64(inner)};
  Lanes2 diagonals = {};
  add_moves_along(diagonals, mirrored_own, mirrored_inner, 9);
  return (moves | diagonals[0] | __builtin_bswap64(diagonals[1])) & empty;
#endif
}

#if defined(__AVX2__)
// The legal squares of two sides (own1 against opp1, own2 against opp2) in one
// fill, from their boards as vectors of four copies each: under AVX-512 one
// register of eight lanes, the two sides side by side for each shift amount, so
// that folding the halves together twice leaves one lane a side; under AVX2 two
// registers, the four shift amounts of one side in each.
inline MovePair legal_moves_of_copies(const Lanes4& own1, const Lanes4& opp1, const Lanes4& own2,
                                      const Lanes4& opp2, uint64_t empty) {
#if defined(__AVX512F__) && defined(__AVX512VL__)
  const Lanes8 own = __builtin_shufflevector(own1, own2, 0, 4, 1, 5, 2, 6, 3, 7);
  const Lanes8 opp = __builtin_shufflevector(opp1, opp2, 0, 4, 1, 5, 2, 6, 3, 7);
  const Lanes8 through = opp & Lanes8{INNER_COLUMNS, INNER_COLUMNS, ~0ULL,         ~0ULL,
                                      INNER_COLUMNS, INNER_COLUMNS, INNER_COLUMNS, INNER_COLUMNS};
  Lanes8 found = {};
  add_moves_along(found, own, through, Lanes8{1, 1, 8, 8, 9, 9, 7, 7});
  const Lanes4 quarters = __builtin_shufflevector(found, found, 0, 1, 2, 3) |
                          __builtin_shufflevector(found, found, 4, 5, 6, 7);
  const Lanes2 both = (__builtin_shufflevector(quarters, quarters, 0, 1) |
                       __builtin_shufflevector(quarters, quarters, 2, 3)) &
                      empty;
  return {both[0], both[1]};
#else
  const Lanes4 inner = {INNER_COLUMNS, ~0ULL, INNER_COLUMNS, INNER_COLUMNS};
  const Lanes4x2 start = {own1, own2};
  const Lanes4x2 through = {opp1 & inner, opp2 & inner};
  const Lanes4 step = {1, 8, 9, 7};
  Lanes4x2 found = {};
  add_moves_along(found, start, through, Lanes4x2{step, step});
  // Lane by lane [a0|a1, b0|b1, a2|a3, b2|b3], then its two halves together.
  const Lanes4 pairs = __builtin_shufflevector(found.a, found.b, 0, 4, 2, 6) |
                       __builtin_shufflevector(found.a, found.b, 1, 5, 3, 7);
  const Lanes2 both =
      __builtin_shufflevector(pairs, pairs, 0, 1) | __builtin_shufflevector(pairs, pairs, 2, 3);
  return {both[0] & empty, both[1] & empty};
#endif
}

// The legal squares of both sides of a board without stray cells, whose discs
// come as vectors of four copies each (`first`'s and `second`'s), so that a
// position made in vector registers is filled where it is.
inline MovePair legal_moves_both(const Lanes4& first, const Lanes4& second, uint64_t empty) {
  return legal_moves_of_copies(first, second, second, first, empty);
}
#endif

// The legal squares of two sides at once (own1 against opp1, own2 against opp2)
// in one fill: under AVX2 or AVX-512 eight lanes, the four shift amounts for each
// side; otherwise two lanes, the sides, shifted by the same amount (SSE2 on x86-64).
inline MovePair legal_moves_pair(uint64_t own1, uint64_t opp1, uint64_t own2, uint64_t opp2,
                                 uint64_t empty) {
  assert((own1 & opp1) == 0 && (own2 & opp2) == 0);
#if defined(__AVX2__)
  return legal_moves_of_copies(Lanes4{} + own1, Lanes4{} + opp1, Lanes4{} + own2, Lanes4{} + opp2,
                               empty);
#else
  const Lanes2 own = {own1, own2};
  const Lanes2 opp = {opp1, opp2};
  const Lanes2 inner = opp & INNER_COLUMNS;
  Lanes2 found = {};
  add_moves_along(found, own, inner, 1);
  add_moves_along(found, own, opp, 8);
  add_moves_along(found, own, inner, 9);
  add_moves_along(found, own, inner, 7);
  return {found[0] & empty, found[1] & empty};
#endif
}

FLIPCORE_ISA_END
}  // namespace flipcore
