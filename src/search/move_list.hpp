// The lists a search node keeps: its candidate moves, each with what replaying it
// needs, and its best moves. Both live on the node's stack frame in fixed storage
// of one slot per square, which no node can outgrow: a move goes to an empty
// square, and each square is generated once.
#pragma once

#include <cassert>
#include <cstdint>

#include "rules/bitboard.hpp"
#include "rules/board.hpp"
#include "rules/isa.hpp"

namespace flipcore {
FLIPCORE_ISA_BEGIN

// One legal move of the node being expanded.
struct Candidate {
  double score;      // the evaluation of the position after the move, opponent to move
  uint64_t flips;
  uint64_t replies;  // the opponent's legal squares there, when the board has no stray cell
  int32_t weights;   // that position's weight difference, when the board has no stray cell
  uint8_t square;
};

// The candidates in generation order (square order), and the order in which the
// search takes them: best score for the side to move first, equal scores in
// generation order. The order is picked one candidate at a time, since a cut-off
// often ends the loop after the first one or two and leaves the rest unsorted.
class MoveList {
 public:
  void push(const Candidate& c) {
    assert(size_ < SQUARES && "a node has at most one move per square");
    items_[size_++] = c;
    all_flips_ |= c.flips;
  }
  int size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Candidate* begin() const { return items_; }
  const Candidate* end() const { return items_ + size_; }
  const Candidate& operator[](int i) const { return items_[i]; }
  // Every square that some candidate flips.
  uint64_t all_flips() const { return all_flips_; }

  // The first candidate, in generation order, of the best score for `side`
  // (highest for side 1, lowest for any other side).
  // (Selects rather than branches: which candidate wins is unpredictable.)
  int best_for(int32_t side) const {
    int first = 0;
    double best = items_[0].score;
    for (int i = 1; i < size_; ++i) {
      const double s = items_[i].score;
      const bool better = side == 1 ? s > best : s < best;
      first = better ? i : first;
      best = better ? s : best;
    }
    return first;
  }

 private:
  Candidate items_[SQUARES];
  int size_ = 0;
  uint64_t all_flips_ = 0;
};

// Takes a MoveList's candidates in search order without sorting it: each pick is
// the first not yet taken of the best score for `side`, so the order is that of
// a stable sort, paid for only as far as the search goes. The picker stays one
// pick ahead, so that the search can start on the following move (its key, the
// table's memory for it) while the current one is searched.
class MovePicker {
 public:
  MovePicker(const MoveList& moves, int32_t side)
      : moves_(moves),
        side_(side),
        left_(moves.size() == SQUARES ? ~uint64_t{0} : (uint64_t{1} << moves.size()) - 1) {
    advance();
  }
  bool done() const { return ahead_ < 0; }
  // The move to search now.
  const Candidate& next() {
    assert(!done());
    const Candidate& c = moves_[ahead_];
    advance();
    return c;
  }
  // The move that next() returns after this one, if any.
  const Candidate* following() const { return done() ? nullptr : &moves_[ahead_]; }

 private:
  void advance() {
    if (left_ == 0) {
      ahead_ = -1;
      return;
    }
    int pick = lowest_square(left_);
    double best = moves_[pick].score;
    for (uint64_t rest = left_ & (left_ - 1); rest; rest &= rest - 1) {
      const int i = lowest_square(rest);
      const double s = moves_[i].score;
      const bool better = side_ == 1 ? s > best : s < best;
      pick = better ? i : pick;
      best = better ? s : best;
    }
    left_ &= ~(uint64_t{1} << pick);
    ahead_ = pick;
  }

  const MoveList& moves_;
  int32_t side_;
  uint64_t left_;  // bit i: candidate i not yet picked
  int ahead_;      // the pick next() returns, or -1 when all are taken
};

// The moves that reach a node's best value so far, as square numbers, in the
// order in which they were searched.
class BestMoves {
 public:
  void restart(uint8_t square) {
    squares_[0] = square;
    count_ = 1;
  }
  void add(uint8_t square) {
    assert(count_ < static_cast<uint32_t>(SQUARES));
    squares_[count_++] = square;
  }
  // add(square) when `joins`, without a branch on it.
  void add_if(bool joins, uint8_t square) {
    assert(count_ < static_cast<uint32_t>(SQUARES));
    squares_[count_] = square;
    count_ += joins;
  }
  uint32_t size() const { return count_; }
  const uint8_t* squares() const { return squares_; }

 private:
  uint8_t squares_[SQUARES];
  uint32_t count_ = 0;
};

FLIPCORE_ISA_END
}  // namespace flipcore
