// Discs that can never be turned over again, which bound the final margin:
// the opponent keeps at least its stable discs, so the side to move ends with
// at most 64 - 2 * (opponent's stable discs).
//
// A disc is stable when, along each of its four lines, it cannot be bracketed:
// the line is full, or it lies at the board's edge across that line, or a
// neighbour on the line is a stable disc of its own colour. Edge discs come
// from the edge table (exact for the edge alone); the rest grow from them and
// from the full lines until nothing changes.
#pragma once

#include <cstdint>

#include "endgame/edge_table.hpp"
#include "rules/isa.hpp"

namespace flipcore::endgame {

constexpr uint64_t COLUMN_A = 0x0101010101010101ULL;
constexpr uint64_t COLUMN_H = 0x8080808080808080ULL;
constexpr uint64_t ROW_1 = 0xFFULL;
constexpr uint64_t ROW_8 = 0xFF00000000000000ULL;
constexpr uint64_t EDGES = COLUMN_A | COLUMN_H | ROW_1 | ROW_8;

// The column-a squares of each byte (bit i to square a(i+1)).
struct ColumnBytes {
  uint64_t squares[256];
};

constexpr ColumnBytes make_column_bytes() {
  ColumnBytes table{};
  for (int b = 0; b < 256; ++b)
    for (int i = 0; i < 8; ++i)
      if (b >> i & 1) table.squares[b] |= uint64_t{1} << (8 * i);
  return table;
}

inline constexpr ColumnBytes COLUMN_BYTES = make_column_bytes();

// The diagonals (step 9) and anti-diagonals (step 7) of at least three squares
// as masks; shorter ones are corners or hold only edge squares, which the
// diagonals cannot bracket.
struct DiagonalMasks {
  uint64_t down[11];
  uint64_t up[11];
};

constexpr DiagonalMasks make_diagonal_masks() {
  DiagonalMasks masks{};
  for (int d = -5; d <= 5; ++d) {
    for (int col = 0; col < 8; ++col) {
      const int row = col - d;
      if (row >= 0 && row < 8) masks.down[d + 5] |= uint64_t{1} << (row * 8 + col);
      const int other = 7 - col - d;
      if (other >= 0 && other < 8) masks.up[d + 5] |= uint64_t{1} << (other * 8 + col);
    }
  }
  return masks;
}

inline constexpr DiagonalMasks DIAGONALS = make_diagonal_masks();

FLIPCORE_ISA_BEGIN

inline int column_byte(uint64_t x) {
  return static_cast<int>(((x & COLUMN_A) * 0x0102040810204080ULL) >> 56);
}

// Own's stable discs on the four edges.
inline uint64_t edge_stable(const uint8_t* table, uint64_t own, uint64_t opp) {
  const uint64_t row1 = table[(own & 0xFF) * 256 + (opp & 0xFF)];
  const uint64_t row8 = table[(own >> 56) * 256 + (opp >> 56)];
  const uint64_t col_a = table[column_byte(own) * 256 + column_byte(opp)];
  const uint64_t col_h = table[column_byte(own >> 7) * 256 + column_byte(opp >> 7)];
  return row1 | row8 << 56 | COLUMN_BYTES.squares[col_a] | COLUMN_BYTES.squares[col_h] << 7;
}

inline uint64_t stable_discs(const uint8_t* table, uint64_t own, uint64_t opp) {
  const uint64_t filled = own | opp;
  uint64_t full_row = 0, full_column = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t row = ROW_1 << (8 * i);
    if ((filled & row) == row) full_row |= row;
    const uint64_t column = COLUMN_A << i;
    if ((filled & column) == column) full_column |= column;
  }
  // Corners and the two-square diagonals hold only edge squares, safe across.
  uint64_t full_down = EDGES, full_up = EDGES;
  for (int d = 0; d < 11; ++d) {
    if ((filled & DIAGONALS.down[d]) == DIAGONALS.down[d]) full_down |= DIAGONALS.down[d];
    if ((filled & DIAGONALS.up[d]) == DIAGONALS.up[d]) full_up |= DIAGONALS.up[d];
  }
  const uint64_t safe_row = full_row | COLUMN_A | COLUMN_H;
  const uint64_t safe_column = full_column | ROW_1 | ROW_8;
  uint64_t stable =
      edge_stable(table, own, opp) | (own & safe_row & safe_column & full_down & full_up);
  if (!stable) return 0;
  for (;;) {
    const uint64_t across_row = safe_row | (stable << 1 & ~COLUMN_A) | (stable >> 1 & ~COLUMN_H);
    const uint64_t across_column = safe_column | stable << 8 | stable >> 8;
    const uint64_t across_down = full_down | (stable << 9 & ~COLUMN_A) | (stable >> 9 & ~COLUMN_H);
    const uint64_t across_up = full_up | (stable << 7 & ~COLUMN_H) | (stable >> 7 & ~COLUMN_A);
    const uint64_t grown = stable | (own & across_row & across_column & across_down & across_up);
    if (grown == stable) return stable;
    stable = grown;
  }
}

FLIPCORE_ISA_END
}  // namespace flipcore::endgame
