// Field access to an AI data file held in memory: the header's parts and one
// entry record at a time, for the tools that copy and judge files without
// loading them into a table. The byte layout is the one format.hpp describes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "persist/format.hpp"

namespace flipcore {

constexpr size_t AI_DATA_FORMAT_OFFSET = 6;
constexpr size_t AI_DATA_KEYS_OFFSET = 18;
constexpr size_t AI_DATA_KEY_COUNT = 130;  // Z1, Z2, K1, K2
constexpr size_t AI_DATA_KEYS_BYTES = 8 * AI_DATA_KEY_COUNT;
constexpr size_t AI_DATA_COUNT_OFFSET = AI_DATA_KEYS_OFFSET + AI_DATA_KEYS_BYTES;
static_assert(AI_DATA_COUNT_OFFSET + 4 == AI_DATA_HEADER_BYTES, "header layout");
constexpr size_t AI_DATA_LARGEST_RECORD =
    AI_DATA_RECORD_BYTES + AI_DATA_MOVE_BYTES * AI_DATA_MAX_MOVES;

// What the first bytes of a file say about it.
enum class HeaderVerdict {
  valid,         // magic letters, format words, keys and count all present
  foreign,       // not the magic letters: some other kind of file
  other_format,  // the magic letters but other format words
  cut,           // a true beginning of a header that ends early
};

// Judges the first `size` bytes of a file (all of it when shorter than a header).
inline HeaderVerdict check_header(const unsigned char* p, size_t size) {
  const size_t magic = size < sizeof AI_DATA_MAGIC ? size : sizeof AI_DATA_MAGIC;
  if (std::memcmp(p, AI_DATA_MAGIC, magic) != 0 || size == 0) return HeaderVerdict::foreign;
  unsigned char format[12];
  for (int i = 0; i < 3; ++i) store_le(format + 4 * i, AI_DATA_FORMAT[i]);
  if (size > AI_DATA_FORMAT_OFFSET) {
    const size_t have = size - AI_DATA_FORMAT_OFFSET < 12 ? size - AI_DATA_FORMAT_OFFSET : 12;
    if (std::memcmp(p + AI_DATA_FORMAT_OFFSET, format, have) != 0)
      return HeaderVerdict::other_format;
  }
  return size < AI_DATA_HEADER_BYTES ? HeaderVerdict::cut : HeaderVerdict::valid;
}

inline uint32_t header_count(const unsigned char* header) {
  return load_le<uint32_t>(header + AI_DATA_COUNT_OFFSET);
}

// A complete header with `keys` (the 1040 bytes of Z1, Z2, K1, K2 as stored)
// and the entry count `count`.
inline void encode_header(unsigned char* p, const unsigned char* keys, uint32_t count) {
  std::memcpy(p, AI_DATA_MAGIC, sizeof AI_DATA_MAGIC);
  p[5] = 0;
  for (int i = 0; i < 3; ++i) store_le(p + AI_DATA_FORMAT_OFFSET + 4 * i, AI_DATA_FORMAT[i]);
  std::memcpy(p + AI_DATA_KEYS_OFFSET, keys, AI_DATA_KEYS_BYTES);
  store_le(p + AI_DATA_COUNT_OFFSET, count);
}

// The fixed part of an entry record; the moves follow it as (col, row) pairs.
struct RecordHead {
  uint64_t key;
  uint8_t flag;
  int32_t depth;
  int32_t move_count;
};

inline RecordHead decode_record_head(const unsigned char* p) {
  return RecordHead{load_le<uint64_t>(p), p[16], load_le<int32_t>(p + 17),
                    load_le<int32_t>(p + 21)};
}

inline bool move_count_valid(int32_t count) { return count >= 0 && count <= AI_DATA_MAX_MOVES; }

inline size_t record_bytes(int32_t move_count) {
  return AI_DATA_RECORD_BYTES + AI_DATA_MOVE_BYTES * static_cast<size_t>(move_count);
}

// True when some move of the record lies outside the board (col or row not 0..7).
inline bool has_off_board_move(const unsigned char* record, int32_t move_count) {
  const unsigned char* m = record + AI_DATA_RECORD_BYTES;
  uint32_t outside = 0;
  for (int32_t i = 0; i < 2 * move_count; ++i)
    outside |= load_le<uint32_t>(m + 4 * i) & ~uint32_t{7};
  return outside != 0;
}

}  // namespace flipcore
