// Bit-parallel line walking over square-indexed bitboards.
//
// A step in direction (dcol, drow) moves square q to q + drow * 8 + dcol, a shift
// of the whole board by that amount. Steps with a column component would wrap
// from one edge to the other, so the runs they walk are confined to columns 1..6:
// a run square in column 0 or 7 can never be bracketed in such a direction.
#pragma once

#include <cstdint>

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

// The four shift amounts; each serves a direction towards higher square indices
// (shift left) and its opposite (shift right).
//   1: (+1, 0) and (-1, 0)      8: (0, +1) and (0, -1)
//   9: (+1, +1) and (-1, -1)    7: (-1, +1) and (+1, -1)

template <int S>
inline uint64_t run_up(uint64_t from, uint64_t through) {
  uint64_t run = through & (from << S);
  run |= through & (run << S);
  run |= through & (run << S);
  run |= through & (run << S);
  run |= through & (run << S);
  run |= through & (run << S);
  return run;
}

template <int S>
inline uint64_t run_down(uint64_t from, uint64_t through) {
  uint64_t run = through & (from >> S);
  run |= through & (run >> S);
  run |= through & (run >> S);
  run |= through & (run >> S);
  run |= through & (run >> S);
  run |= through & (run >> S);
  return run;
}

// Empty squares from which at least one line runs over `opp` discs and ends on an
// `own` disc: the squares where `own` may play.
inline uint64_t legal_moves(uint64_t own, uint64_t opp, uint64_t empty) {
  const uint64_t inner = opp & INNER_COLUMNS;
  uint64_t moves = 0;
  moves |= (run_up<1>(own, inner) << 1) | (run_down<1>(own, inner) >> 1);
  moves |= (run_up<8>(own, opp) << 8) | (run_down<8>(own, opp) >> 8);
  moves |= (run_up<9>(own, inner) << 9) | (run_down<9>(own, inner) >> 9);
  moves |= (run_up<7>(own, inner) << 7) | (run_down<7>(own, inner) >> 7);
  return moves & empty;
}

// The discs that `own` turns over by playing on the empty square `square`: in
// each direction the run of `opp` discs next to the square, when an `own` disc
// closes it.
template <int S>
inline uint64_t bracketed_up(uint64_t target, uint64_t own, uint64_t through) {
  const uint64_t run = run_up<S>(target, through);
  return ((run << S) & own) ? run : 0;
}

template <int S>
inline uint64_t bracketed_down(uint64_t target, uint64_t own, uint64_t through) {
  const uint64_t run = run_down<S>(target, through);
  return ((run >> S) & own) ? run : 0;
}

inline uint64_t flip_mask(uint64_t own, uint64_t opp, int square) {
  const uint64_t target = uint64_t{1} << square;
  const uint64_t inner = opp & INNER_COLUMNS;
  return bracketed_up<1>(target, own, inner) | bracketed_down<1>(target, own, inner) |
         bracketed_up<8>(target, own, opp) | bracketed_down<8>(target, own, opp) |
         bracketed_up<9>(target, own, inner) | bracketed_down<9>(target, own, inner) |
         bracketed_up<7>(target, own, inner) | bracketed_down<7>(target, own, inner);
}

FLIPCORE_ISA_END
}  // namespace flipcore
