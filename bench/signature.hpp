// The bench signature: the search suite's expanded-node count and one 64-bit
// digest of everything the searches decided (each root's value bits and moves,
// each table's size and entries). A change meant only to make the search faster
// must leave it as it is; bench/signature.txt holds the expected line.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "rules/board.hpp"
#include "search/table.hpp"

namespace bench {

// A 64-bit running hash of words, in order (a splitmix64 finaliser per word).
class Digest {
 public:
  void add(uint64_t word) {
    uint64_t z = (state_ ^ word) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    state_ = z ^ (z >> 31);
  }
  void add(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    add(bits);
  }
  void add(const flipcore::Move& move) {
    add(uint64_t{static_cast<uint32_t>(move.col)} << 32 | static_cast<uint32_t>(move.row));
  }
  uint64_t value() const { return state_; }

 private:
  uint64_t state_ = 0;
};

// Every entry of `table`, in a digest that does not depend on the order in which
// the table visits them: the sum of the entries' own digests.
inline uint64_t table_digest(const flipcore::TranspositionTable& table) {
  uint64_t sum = 0;
  table.for_each([&sum](flipcore::PositionKey key, double value, uint8_t flag, int32_t depth,
                        const flipcore::MovesView& moves) {
    Digest d;
    d.add(key);
    d.add(value);
    d.add(uint64_t{flag} << 32 | static_cast<uint32_t>(depth));
    d.add(uint64_t{moves.count});
    for (uint32_t i = 0; i < moves.count; ++i) d.add(moves[i]);
    sum += d.value();
  });
  return sum;
}

}  // namespace bench
