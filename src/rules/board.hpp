// The position as the engine sees it: the caller's array board and the bitboard
// form that move generation, evaluation and search work on.
#pragma once

#include <array>
#include <cstdint>

namespace flipcore {

constexpr int BOARD_SIZE = 8;
constexpr int SQUARES = 64;

// Cells row by row: the cell of (col, row) is element row * 8 + col, its square
// index. 0 is empty, 1 and 2 are the discs of the two sides; any other value is a
// "stray" cell, which the rules treat as an opponent disc for both sides and the
// counts, weights and keys ignore.
using Board = std::array<int32_t, SQUARES>;

struct Move {
  int32_t col;
  int32_t row;
};

inline bool operator==(Move a, Move b) { return a.col == b.col && a.row == b.row; }

// One bit per square (bit q for square index q). `stray` holds every nonzero cell
// that is neither 1 nor 2; since the rules never distinguish stray values from one
// another, a mask is all the engine needs of them.
struct Discs {
  uint64_t side1;
  uint64_t side2;
  uint64_t stray;
};

constexpr int square_of(int col, int row) { return row * BOARD_SIZE + col; }
constexpr int col_of(int square) { return square & 7; }
constexpr int row_of(int square) { return square >> 3; }

constexpr int32_t opponent_of(int32_t side) { return side == 1 ? 2 : 1; }

Discs discs_of(const Board& board);
Board board_of(const Discs& discs);  // stray cells come back as 3

}  // namespace flipcore
