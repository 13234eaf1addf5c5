// A move tried on the board: its flips, the move made when it is legal, and the
// child's key.
#pragma once

#include <cstdint>

#include "rules/board.hpp"
#include "rules/isa.hpp"
#include "rules/moves.hpp"
#include "search/keys.hpp"

namespace flipcore {

struct MoveOutcome {
  bool legal;
  PositionKey key;  // the child's key when legal, else the parent key
  uint64_t flips;   // empty when not legal
};

FLIPCORE_ISA_BEGIN

inline MoveOutcome try_move(const KeySet& keys, Discs& d, int32_t mover, int square,
                            PositionKey parent_key) {
  const uint64_t flips = collect_flips(d, mover, square);
  if (!flips) return {false, parent_key, 0};
  apply_move(d, mover, square, flips);
  return {true, key_after_move(keys, parent_key, mover, square, flips), flips};
}

FLIPCORE_ISA_END
}  // namespace flipcore
