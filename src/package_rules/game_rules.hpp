// The rules as the package states them, on the engine's bitboards: a side
// without a legal move passes while the other side can move, and the game ends
// when neither can. The engine's search has no pass; these are the rules of
// the game around it.
#pragma once

#include <cstdint>

#include "rules/bitboard.hpp"
#include "rules/board.hpp"
#include "rules/directions.hpp"
#include "rules/flips.hpp"
#include "rules/legal_moves.hpp"

namespace flipcore::package_rules {

// Bit q for square q (row * 8 + col) of side 1's and side 2's discs.
struct Sides {
  uint64_t side1;
  uint64_t side2;
};

inline uint64_t own_of(const Sides& s, int side) { return side == 1 ? s.side1 : s.side2; }
inline uint64_t other_of(const Sides& s, int side) { return side == 1 ? s.side2 : s.side1; }
inline uint64_t empty_of(const Sides& s) { return ~(s.side1 | s.side2); }

inline uint64_t legal_squares(const Sides& s, int side) {
  return legal_moves(own_of(s, side), other_of(s, side), empty_of(s));
}

// The discs `side` turns over on `square`; none when the square is taken.
inline uint64_t flips_of(const Sides& s, int side, int square) {
  if (~empty_of(s) >> square & 1) return 0;
  return flip_mask(own_of(s, side), other_of(s, side), square);
}

// The position after `side` plays `square`, turning over `flips`.
inline Sides played(const Sides& s, int side, int square, uint64_t flips) {
  const uint64_t mine = own_of(s, side) | flips | uint64_t{1} << square;
  const uint64_t theirs = other_of(s, side) & ~flips;
  return side == 1 ? Sides{mine, theirs} : Sides{theirs, mine};
}

enum class Turn { moves = 0, passes = 1, game_over = 2 };

inline Turn turn_of(const Sides& s, int side) {
  const MovePair both = legal_moves_pair(own_of(s, side), other_of(s, side), other_of(s, side),
                                         own_of(s, side), empty_of(s));
  if (both.first) return Turn::moves;
  return both.second ? Turn::passes : Turn::game_over;
}

// Calls visit(square) for each square of `flips` in the order a walk finds
// them: direction by direction (DIRECTIONS' order), outwards from `square`.
// A square turned over lies on exactly one line through `square`, and the
// discs turned over along a line are the run next to it, so each walk stops at
// the first square of its line that is not turned over.
template <typename Visit>
void for_each_flip_in_walk_order(int square, uint64_t flips, Visit&& visit) {
  const int col = col_of(square), row = row_of(square);
  for (const Direction& d : DIRECTIONS) {
    for (int c = col + d.dcol, r = row + d.drow; c >= 0 && c < 8 && r >= 0 && r < 8;
         c += d.dcol, r += d.drow) {
      const int q = square_of(c, r);
      if (!(flips >> q & 1)) break;
      visit(q);
    }
  }
}

}  // namespace flipcore::package_rules
