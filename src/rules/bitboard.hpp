// Square-indexed bitboards: bit q stands for square q. The bit helpers every
// layer shares, and the vector types that carry several boards at once.
#pragma once

#include <cstdint>

#include "rules/isa.hpp"

namespace flipcore {

// GCC vectors of 2 and 4 boards; operators act lane by lane, and a shift by a
// vector shifts each lane by its own amount. The compiler maps them onto whatever
// registers the target has.
typedef uint64_t Lanes2 __attribute__((vector_size(16)));
typedef uint64_t Lanes4 __attribute__((vector_size(32)));
#if defined(__AVX512F__)
// Eight boards: only where one register holds them, so that no narrower target
// ever passes one.
typedef uint64_t Lanes8 __attribute__((vector_size(64)));
#endif

FLIPCORE_ISA_BEGIN

// Whether popcount is one instruction here; without it, some counts are cheaper
// by table.
#if defined(__POPCNT__) || !(defined(__x86_64__) || defined(__i386__))
constexpr bool FAST_POPCOUNT = true;
#else
constexpr bool FAST_POPCOUNT = false;
#endif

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

FLIPCORE_ISA_END
}  // namespace flipcore
