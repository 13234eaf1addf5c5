// The Zobrist key of a position together with its side to move.
#pragma once

#include <cstdint>

namespace flipcore {

using PositionKey = uint64_t;

}  // namespace flipcore
