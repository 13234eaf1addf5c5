/*
 * Converts between cell array and bitmasks, square by square; stray values collapse into one mask,
 * so only cells 0 to 3 survive a round trip.
 */
#include "rules/board.hpp"

namespace flipcore {

Discs discs_of(const Board& board) {
  Discs d{0, 0, 0};
  for (int q = 0; q < SQUARES; ++q) {
    const uint64_t bit = uint64_t{1} << q;
    if (board[q] == 1) {
      d.side1 |= bit;
    } else if (board[q] == 2) {
      d.side2 |= bit;
    } else if (board[q] != 0) {
      d.stray |= bit;
    }
  }
  return d;
}

Board board_of(const Discs& discs) {
  Board board{};
  for (int q = 0; q < SQUARES; ++q) {
    const uint64_t bit = uint64_t{1} << q;
    // Were masks to overlap, side 1 would win, then side 2.
    board[q] = (discs.side1 & bit) ? 1 : (discs.side2 & bit) ? 2 : (discs.stray & bit) ? 3 : 0;
  }
  return board;
}

}  // namespace flipcore
