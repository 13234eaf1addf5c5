// The AI data file: little-endian, unpadded. A 1062-byte header (the magic
// letters "FLPCR" and a zero byte, the format words 0, 1, 3, the key set Z1, Z2,
// K1, K2 and the entry count as uint32), then one record per table entry: key
// (uint64), value (float64), flag (byte), depth (int32), move count n (int32,
// 0..64) and n moves as (col, row) int32 pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace flipcore {

constexpr char AI_DATA_MAGIC[5] = {'F', 'L', 'P', 'C', 'R'};
constexpr int32_t AI_DATA_FORMAT[3] = {0, 1, 3};
constexpr size_t AI_DATA_HEADER_BYTES = 1062;
constexpr size_t AI_DATA_RECORD_BYTES = 25;  // without its moves
constexpr size_t AI_DATA_MOVE_BYTES = 8;
constexpr int32_t AI_DATA_MAX_MOVES = 64;

// Little-endian encoding of fixed-width fields, whatever the host's byte order.
template <typename T>
inline T load_le(const unsigned char* p) {
  static_assert(sizeof(T) <= 8, "fields are at most 8 bytes");
  uint64_t bits = 0;
  for (size_t i = 0; i < sizeof(T); ++i) bits |= uint64_t{p[i]} << (8 * i);
  T value;
  if constexpr (sizeof(T) == 8) {
    std::memcpy(&value, &bits, 8);
  } else {
    const auto narrow = static_cast<uint32_t>(bits);
    std::memcpy(&value, &narrow, sizeof(T));
  }
  return value;
}

template <typename T>
inline void store_le(unsigned char* p, T value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(bits >> (8 * i));
}

}  // namespace flipcore
