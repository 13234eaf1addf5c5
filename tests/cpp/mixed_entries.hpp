// A stream of entries of every kind the table and the file hold, with many
// repeated keys: inline and spilled move lists (long ones, off-board moves),
// narrow and wide depths, every flag byte, any value bits. For tests that
// compare two ways of filling a table.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "search/table.hpp"

namespace flipcore {

struct KeyedEntry {
  PositionKey key;
  TableEntry entry;
};

inline std::vector<KeyedEntry> mixed_entries(uint32_t seed, size_t count, uint64_t distinct_keys) {
  std::mt19937_64 rng(seed);
  std::vector<KeyedEntry> out;
  for (size_t i = 0; i < count; ++i) {
    TableEntry e;
    const uint64_t bits = rng();
    std::memcpy(&e.value, &bits, sizeof bits);  // NaNs with payloads among them
    if (rng() % 2) e.value = double(int64_t(rng() % 2001) - 1000) / 8.0;
    e.flag = rng() % 4 ? static_cast<uint8_t>("ELU"[rng() % 3]) : static_cast<uint8_t>(rng());
    switch (rng() % 6) {
      case 0:  // a depth of its own, more of them than the side list numbers
        e.depth = 1000 + int32_t(rng() % 400);
        break;
      case 1: {
        const int32_t edges[] = {INT32_MIN, -1, 127, 128, INT32_MAX};
        e.depth = edges[rng() % 5];
        break;
      }
      default:
        e.depth = int32_t(rng() % 128);
    }
    const uint32_t shape = uint32_t(rng() % 10);
    const uint32_t moves = shape < 7   ? uint32_t(rng() % 5)
                           : shape < 9 ? 5 + uint32_t(rng() % 60)
                                       : 1;
    for (uint32_t m = 0; m < moves; ++m)
      e.moves.push_back({int32_t(rng() % 8), int32_t(rng() % 8)});
    if (shape == 9 || (moves && rng() % 16 == 0))  // a move off the board
      e.moves.back() = {int32_t(rng() % 3) - 1 + (rng() % 2 ? 8 : 0), int32_t(rng()) % 100};
    out.push_back({(rng() % distinct_keys) * 0x9E3779B97F4A7C15ULL + 7, e});
  }
  return out;
}

using EntryBits = std::tuple<uint64_t, uint8_t, int32_t, std::vector<std::pair<int32_t, int32_t>>>;

// The table's entries by key, values as their bits.
inline std::map<PositionKey, EntryBits> contents_of(const TranspositionTable& table) {
  std::map<PositionKey, EntryBits> out;
  table.for_each(
      [&out](PositionKey key, double value, uint8_t flag, int32_t depth, const MovesView& m) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        std::vector<std::pair<int32_t, int32_t>> moves;
        for (uint32_t i = 0; i < m.count; ++i) moves.emplace_back(m[i].col, m[i].row);
        out.emplace(key, EntryBits{bits, flag, depth, moves});
      });
  return out;
}

}  // namespace flipcore
