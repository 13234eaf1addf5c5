// Stable discs of one edge: for each filling of an edge's eight squares (own
// and opponent bytes, bit i the edge's i-th square), the own discs that no
// sequence of moves on that edge can turn over. Only moves along the edge can
// flip edge discs, and any empty edge square may be played by either side (a
// move there may be legal through another line), so the table follows every
// such move to the full edge. Computed once, on first use.
#pragma once

#include <cstdint>

namespace flipcore::endgame {

// Indexed own * 256 + opp.
const uint8_t* edge_stable_table();

}  // namespace flipcore::endgame
