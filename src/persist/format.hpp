// The AI data file's byte layout, named once: every reader, writer, tool and
// fuzzer of the file takes its offsets and its record encoding from here.
//
// Little-endian, unpadded, nothing aligned. A 1062-byte header:
//
//   0     5  the magic letters "FLPCR"
//   5     1  a terminator, written 0 and never checked
//   6    12  the format words 0, 1, 3 (int32)
//   18  1040 the key set: Z1 (64 uint64), Z2 (64 uint64), K1, K2
//   1058  4  the entry count (uint32)
//
// then one record per table entry, 25 + 8n bytes:
//
//   0  8  key (uint64)          16  1  flag (byte)
//   8  8  value (float64 bits)  17  4  depth (int32)
//   21 4  move count n (int32, 0..64)
//   25 8n the moves, each (col, row) as two int32
//
// On a little-endian host every field is the host's own representation, so the
// codec is plain copies; a big-endian host takes the byte-by-byte path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "rules/board.hpp"
#include "search/keys.hpp"

namespace flipcore {

// Header.
constexpr char AI_DATA_MAGIC[5] = {'F', 'L', 'P', 'C', 'R'};
constexpr size_t AI_DATA_FORMAT_OFFSET = 6;  // after the magic letters and their terminator
constexpr int32_t AI_DATA_FORMAT[3] = {0, 1, 3};
constexpr size_t AI_DATA_KEYS_OFFSET = AI_DATA_FORMAT_OFFSET + sizeof AI_DATA_FORMAT;
constexpr size_t AI_DATA_KEY_COUNT = 2 * SQUARES + 2;  // Z1, Z2, K1, K2
constexpr size_t AI_DATA_KEYS_BYTES = 8 * AI_DATA_KEY_COUNT;
constexpr size_t AI_DATA_COUNT_OFFSET = AI_DATA_KEYS_OFFSET + AI_DATA_KEYS_BYTES;
constexpr size_t AI_DATA_HEADER_BYTES = AI_DATA_COUNT_OFFSET + 4;
static_assert(AI_DATA_KEYS_OFFSET == 18 && AI_DATA_COUNT_OFFSET == 1058 &&
                  AI_DATA_HEADER_BYTES == 1062,
              "the header's layout is fixed by the files already written");

// Entry record.
constexpr size_t RECORD_KEY_OFFSET = 0;
constexpr size_t RECORD_VALUE_OFFSET = 8;
constexpr size_t RECORD_FLAG_OFFSET = 16;
constexpr size_t RECORD_DEPTH_OFFSET = 17;
constexpr size_t RECORD_MOVE_COUNT_OFFSET = 21;
constexpr size_t RECORD_MOVES_OFFSET = 25;
constexpr size_t AI_DATA_RECORD_BYTES = RECORD_MOVES_OFFSET;  // without its moves
constexpr size_t AI_DATA_MOVE_BYTES = 8;                      // col, then row
constexpr int32_t AI_DATA_MAX_MOVES = 64;
constexpr size_t AI_DATA_LARGEST_RECORD =
    AI_DATA_RECORD_BYTES + AI_DATA_MOVE_BYTES * AI_DATA_MAX_MOVES;

// Fields are plain copies where the host's byte order is the file's. Building
// with FLIPCORE_BYTEWISE_FIELDS takes the byte-by-byte path (a big-endian
// host's) on any host, so that it can be tested where it is not the default.
#ifdef FLIPCORE_BYTEWISE_FIELDS
constexpr bool FIELDS_ARE_COPIES = false;
#else
constexpr bool FIELDS_ARE_COPIES = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#endif

// Little-endian fixed-width fields byte by byte, right on any host.
template <typename T>
inline T load_le_bytes(const unsigned char* p) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "fields are at most 8 bytes");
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
inline void store_le_bytes(unsigned char* p, T value) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "fields are at most 8 bytes");
  uint64_t bits = 0;
  if constexpr (sizeof(T) == 8) {
    std::memcpy(&bits, &value, 8);
  } else {
    uint32_t narrow;
    std::memcpy(&narrow, &value, sizeof(T));
    bits = narrow;
  }
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// The same fields as plain copies where the host's order is the file's.
template <typename T>
inline T load_le(const unsigned char* p) {
  if constexpr (FIELDS_ARE_COPIES) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
  } else {
    return load_le_bytes<T>(p);
  }
}

template <typename T>
inline void store_le(unsigned char* p, T value) {
  if constexpr (FIELDS_ARE_COPIES) {
    std::memcpy(p, &value, sizeof(T));
  } else {
    store_le_bytes(p, value);
  }
}

// ---- Header ----

inline uint32_t header_count(const unsigned char* header) {
  return load_le<uint32_t>(header + AI_DATA_COUNT_OFFSET);
}

// True when the header starts with the magic letters and the format words.
inline bool header_known(const unsigned char* header) {
  if (std::memcmp(header, AI_DATA_MAGIC, sizeof AI_DATA_MAGIC) != 0) return false;
  for (int i = 0; i < 3; ++i)
    if (load_le<int32_t>(header + AI_DATA_FORMAT_OFFSET + 4 * i) != AI_DATA_FORMAT[i]) return false;
  return true;
}

// A complete header with `keys` (the 1040 bytes of Z1, Z2, K1, K2 as stored)
// and the entry count `count`.
inline void encode_header(unsigned char* p, const unsigned char* keys, uint32_t count) {
  std::memcpy(p, AI_DATA_MAGIC, sizeof AI_DATA_MAGIC);
  p[sizeof AI_DATA_MAGIC] = 0;
  for (int i = 0; i < 3; ++i) store_le(p + AI_DATA_FORMAT_OFFSET + 4 * i, AI_DATA_FORMAT[i]);
  std::memcpy(p + AI_DATA_KEYS_OFFSET, keys, AI_DATA_KEYS_BYTES);
  store_le(p + AI_DATA_COUNT_OFFSET, count);
}

// The key set in stored order: Z1, Z2, K1, K2.
inline void encode_keys(unsigned char* p, const KeySet& keys) {
  for (int q = 0; q < SQUARES; ++q, p += 8) store_le(p, keys.z1[q]);
  for (int q = 0; q < SQUARES; ++q, p += 8) store_le(p, keys.z2[q]);
  store_le(p, keys.k1);
  store_le(p + 8, keys.k2);
}

inline void encode_header(unsigned char* p, const KeySet& keys, uint32_t count) {
  unsigned char stored[AI_DATA_KEYS_BYTES];
  encode_keys(stored, keys);
  encode_header(p, stored, count);
}

// ---- Records ----

// The fixed part of an entry record; the moves follow it.
struct RecordHead {
  uint64_t key;
  double value;
  uint8_t flag;
  int32_t depth;
  int32_t move_count;  // as stored: move_count_valid says whether the record is
};

inline bool move_count_valid(int32_t count) { return count >= 0 && count <= AI_DATA_MAX_MOVES; }

// The whole record's length; `move_count` must be valid.
inline size_t record_bytes(int32_t move_count) {
  return AI_DATA_RECORD_BYTES + AI_DATA_MOVE_BYTES * static_cast<size_t>(move_count);
}

inline int32_t record_move_count(const unsigned char* p) {
  return load_le<int32_t>(p + RECORD_MOVE_COUNT_OFFSET);
}

inline uint64_t record_key(const unsigned char* p) {
  return load_le<uint64_t>(p + RECORD_KEY_OFFSET);
}

inline RecordHead decode_record_head(const unsigned char* p) {
  return RecordHead{record_key(p), load_le<double>(p + RECORD_VALUE_OFFSET), p[RECORD_FLAG_OFFSET],
                    load_le<int32_t>(p + RECORD_DEPTH_OFFSET), record_move_count(p)};
}

inline void encode_record_head(unsigned char* p, const RecordHead& head) {
  store_le(p + RECORD_KEY_OFFSET, head.key);
  store_le(p + RECORD_VALUE_OFFSET, head.value);
  p[RECORD_FLAG_OFFSET] = head.flag;
  store_le(p + RECORD_DEPTH_OFFSET, head.depth);
  store_le(p + RECORD_MOVE_COUNT_OFFSET, head.move_count);
}

// A Move is laid out as a stored move pair, col then row.
constexpr bool MOVE_IS_STORED_PAIR = FIELDS_ARE_COPIES && sizeof(Move) == AI_DATA_MOVE_BYTES &&
                                     offsetof(Move, col) == 0 && offsetof(Move, row) == 4;

// `count` stored move pairs at `p` into `out`.
inline void decode_moves(const unsigned char* p, int32_t count, Move* out) {
  if constexpr (MOVE_IS_STORED_PAIR) {
    std::memcpy(out, p, AI_DATA_MOVE_BYTES * static_cast<size_t>(count));
  } else {
    for (int32_t i = 0; i < count; ++i, p += AI_DATA_MOVE_BYTES)
      out[i] = Move{load_le<int32_t>(p), load_le<int32_t>(p + 4)};
  }
}

inline void encode_move(unsigned char* p, Move m) {
  if constexpr (MOVE_IS_STORED_PAIR) {
    std::memcpy(p, &m, AI_DATA_MOVE_BYTES);
  } else {
    store_le(p, m.col);
    store_le(p + 4, m.row);
  }
}

// The move pair of a square number (0..63), as one 8-byte store where it can.
inline void encode_square(unsigned char* p, uint8_t square) {
  if constexpr (FIELDS_ARE_COPIES) {
    const uint64_t pair = uint64_t{square & 7u} | static_cast<uint64_t>(square >> 3) << 32;
    std::memcpy(p, &pair, AI_DATA_MOVE_BYTES);
  } else {
    encode_move(p, Move{col_of(square), row_of(square)});
  }
}

}  // namespace flipcore
