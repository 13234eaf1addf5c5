// The static evaluation: a score from side 1's point of view that blends the
// mobility, square-weight and disc differences with weights that move with the
// game phase, and scores a position whose side to move has no move as finished.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>

#include "rules/bitboard.hpp"
#include "rules/board.hpp"
#include "rules/discs.hpp"
#include "rules/flips.hpp"
#include "rules/isa.hpp"
#include "rules/legal_moves.hpp"

namespace flipcore {

constexpr int32_t POSITION_WEIGHTS[8][8] = {
    {100, -20, 10, 5, 5, 10, -20, 100},   {-20, -50, -2, -2, -2, -2, -50, -20},
    {10, -2, -1, -1, -1, -1, -2, 10},     {5, -2, -1, -1, -1, -1, -2, 5},
    {5, -2, -1, -1, -1, -1, -2, 5},       {10, -2, -1, -1, -1, -1, -2, 10},
    {-20, -50, -2, -2, -2, -2, -50, -20}, {100, -20, 10, 5, 5, 10, -20, 100},
};

constexpr double TERMINAL_BONUS = 100000.0;

// The squares that carry one weight, so that a weight sum is a handful of
// popcounts.
struct WeightClass {
  int32_t weight;
  uint64_t squares;
};

constexpr uint64_t squares_weighing(int32_t weight) {
  uint64_t mask = 0;
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 8; ++col)
      if (POSITION_WEIGHTS[row][col] == weight) mask |= uint64_t{1} << square_of(col, row);
  return mask;
}

constexpr std::array<WeightClass, 7> WEIGHT_CLASSES = {{
    {100, squares_weighing(100)},
    {-20, squares_weighing(-20)},
    {10, squares_weighing(10)},
    {5, squares_weighing(5)},
    {-50, squares_weighing(-50)},
    {-2, squares_weighing(-2)},
    {-1, squares_weighing(-1)},
}};

// The corners (weight 100) end every line through them, so no move ever turns
// one over: the classes a move's flips can meet are the other six.
constexpr uint64_t CORNERS = squares_weighing(100);

constexpr std::array<WeightClass, 6> FLIPPABLE_WEIGHT_CLASSES = {{
    WEIGHT_CLASSES[1],
    WEIGHT_CLASSES[2],
    WEIGHT_CLASSES[3],
    WEIGHT_CLASSES[4],
    WEIGHT_CLASSES[5],
    WEIGHT_CLASSES[6],
}};
static_assert(WEIGHT_CLASSES[0].squares == CORNERS, "the corner class comes first");

// The three term coefficients for each disc total 0..64. They are computed in the
// same double operations, in the same order, as the formula they stand for.
struct PhaseCoefficients {
  double mobility;
  double position;
  double material;
};

constexpr PhaseCoefficients phase_coefficients(int discs) {
  double d = (static_cast<double>(discs) - 4.0) / 60.0;
  d = d > 0.0 ? d : 0.0;
  d = d < 1.0 ? d : 1.0;
  return {15.0 - d * 13.0, 10.0 - d * 9.0, (d * 17.0) * d - 2.0};
}

constexpr std::array<PhaseCoefficients, 65> make_phase_table() {
  std::array<PhaseCoefficients, 65> table{};
  for (int n = 0; n <= 64; ++n) table[n] = phase_coefficients(n);
  return table;
}

constexpr std::array<PhaseCoefficients, 65> PHASE_TABLE = make_phase_table();

// A legal move on a board without stray cells as generation keeps it (plain data,
// the same for every kernel).
struct ScoredMove {
  double score;      // the evaluation of the position after it, the opponent to move
  uint64_t flips;
  uint64_t replies;  // the opponent's legal squares there
  int32_t weights;   // that position's weight difference
};

FLIPCORE_ISA_BEGIN

// The legal squares of `side` (1, or 2 for any other value).
inline uint64_t mobility_mask(const Discs& d, int32_t side) {
  return legal_moves(own_discs(d, side), other_discs(d, side), empty_squares(d));
}

inline int32_t count_mobility(const Discs& d, int32_t side) {
  return popcount(mobility_mask(d, side));
}

// POSITION_WEIGHTS by square index.
constexpr std::array<int32_t, 64> make_square_weights() {
  std::array<int32_t, 64> w{};
  for (int q = 0; q < 64; ++q) w[q] = POSITION_WEIGHTS[row_of(q)][col_of(q)];
  return w;
}

constexpr std::array<int32_t, 64> SQUARE_WEIGHTS = make_square_weights();

// The weight sum of each row's discs, by the row's byte of the board: without a
// popcount instruction, eight lookups cost less than a popcount per weight class.
struct RowWeights {
  int16_t sum[8][256];
};

constexpr RowWeights make_row_weights() {
  RowWeights table{};
  for (int row = 0; row < 8; ++row)
    for (int byte = 0; byte < 256; ++byte)
      for (int col = 0; col < 8; ++col)
        if (byte >> col & 1) table.sum[row][byte] += POSITION_WEIGHTS[row][col];
  return table;
}

constexpr RowWeights ROW_WEIGHTS = make_row_weights();

// The sum of the weights of `squares`, by row.
inline int32_t weight_sum_by_rows(uint64_t squares) {
  int32_t sum = 0;
  for (int row = 0; row < 8; ++row) sum += ROW_WEIGHTS.sum[row][squares >> (8 * row) & 0xFF];
  return sum;
}

inline int32_t weight_difference(uint64_t side1, uint64_t side2) {
  if constexpr (!FAST_POPCOUNT) return weight_sum_by_rows(side1) - weight_sum_by_rows(side2);
  int32_t sum = 0;
  for (const WeightClass& c : WEIGHT_CLASSES)
    sum += c.weight * (popcount(side1 & c.squares) - popcount(side2 & c.squares));
  return sum;
}

// The weight difference after `mover` played on `square` and turned over `flips`,
// from the difference before, on a board without stray cells: the mover gains the
// square, and every flipped disc moves its weight from one side to the other.
inline int32_t weight_difference_after(int32_t before, int32_t mover, int square, uint64_t flips) {
  assert((flips & CORNERS) == 0 && (flips >> square & 1) == 0);
  int32_t moved = 0;
  if constexpr (FAST_POPCOUNT) {
    for (const WeightClass& c : FLIPPABLE_WEIGHT_CLASSES)
      moved += c.weight * popcount(flips & c.squares);
  } else {
    moved = weight_sum_by_rows(flips);
  }
  const int32_t gain = SQUARE_WEIGHTS[square] + 2 * moved;
  return mover == 1 ? before + gain : before - gain;
}

// The evaluation from the counts it is made of, all from side 1's point of view:
// `margin` is side 1's discs less side 2's, `discs` both together, `mob1` and
// `mob2` the two sides' legal squares and `weights` the weight difference.
inline double score_of_counts(int32_t side, int32_t discs, int32_t margin, int32_t weights,
                              int32_t mob1, int32_t mob2) {
  if (side != 0 && (side == 1 ? mob1 : mob2) == 0) {
    if (margin > 0) return static_cast<double>(margin) + TERMINAL_BONUS;
    if (margin < 0) return static_cast<double>(margin) - TERMINAL_BONUS;
    return 0.0;
  }
  const PhaseCoefficients& c = PHASE_TABLE[discs];
  const double m = c.mobility * static_cast<double>(mob1 - mob2);
  const double p = c.position * static_cast<double>(weights);
  const double q = c.material * static_cast<double>(margin);
  return m + (p + q);
}

// The evaluation given the board's weight difference (side 1's weights minus
// side 2's), which the search can carry from a position to its children. The
// legal squares of `side` (side 1's for 1, side 2's otherwise) come back in
// `side_moves`: the search generates the position's moves from them.
inline double evaluate_with_weights(const Discs& d, int32_t side, int32_t weights,
                                    uint64_t& side_moves) {
  assert(disjoint(d));
  const int32_t cnt1 = popcount(d.side1);
  const int32_t cnt2 = popcount(d.side2);
  const uint64_t occupied = occupied_squares(d);
  const MovePair moves =
      legal_moves_pair(d.side1, occupied & ~d.side1, d.side2, occupied & ~d.side2, ~occupied);
  const int32_t mob1 = popcount(moves.first);
  const int32_t mob2 = popcount(moves.second);
  side_moves = side == 1 ? moves.first : moves.second;
  return score_of_counts(side, cnt1 + cnt2, cnt1 - cnt2, weights, mob1, mob2);
}

// Plays `mover`'s legal move on `square` beside the board and scores it, from
// what the node knows before the move: the mover's discs `own` and the
// opponent's `other`, `margin` (own's discs less other's), `discs` (both
// together) and `weights` (the weight difference). The position after the move
// lives in registers only; under AVX2 its discs are built in vector registers
// straight from the flips' lanes, since a round trip through general registers
// lies on the path from a move to its score, and the moves of a node are
// scored one after another.
inline ScoredMove score_move(int32_t mover, uint64_t own, uint64_t other, int32_t margin,
                             int32_t discs, int32_t weights, int square) {
  assert((own & other) == 0 && ((own | other) >> square & 1) == 0);
  const uint64_t played = uint64_t{1} << square;
#if defined(__AVX2__)
  const Lanes4 flips4 = flip_lanes(own, other, square);
  const uint64_t flips = flips4[0];
  const MovePair moves = legal_moves_both((Lanes4{} + own) | (Lanes4{} + played) | flips4,
                                          (Lanes4{} + other) ^ flips4, ~(own | other | played));
#else
  const uint64_t flips = flip_mask(own, other, square);
  const uint64_t mover_after = own | flips | played;
  const uint64_t other_after = other ^ flips;
  const MovePair moves = legal_moves_pair(mover_after, other_after, other_after, mover_after,
                                          ~(mover_after | other_after));
#endif
  assert(flips != 0 && "the move is legal");
  const int32_t weights_after = weight_difference_after(weights, mover, square, flips);
  const int32_t mover_margin = margin + 2 * popcount(flips) + 1;
  const int32_t mover_mobility = popcount(moves.first);
  const int32_t reply_mobility = popcount(moves.second);
  const double score = mover == 1 ? score_of_counts(2, discs + 1, mover_margin, weights_after,
                                                    mover_mobility, reply_mobility)
                                  : score_of_counts(1, discs + 1, -mover_margin, weights_after,
                                                    reply_mobility, mover_mobility);
  return {score, flips, moves.second, weights_after};
}

inline double evaluate_with_weights(const Discs& d, int32_t side, int32_t weights) {
  uint64_t side_moves;
  return evaluate_with_weights(d, side, weights, side_moves);
}

// `side` is the side to move: 1 or 2 test that side's mobility for the end of the
// game (any nonzero value other than 1 tests side 2's), 0 turns the test off.
inline double evaluate(const Discs& d, int32_t side) {
  return evaluate_with_weights(d, side, weight_difference(d.side1, d.side2));
}

FLIPCORE_ISA_END
}  // namespace flipcore
