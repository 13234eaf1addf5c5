// What the tools judge about a file's bytes without loading them: how far its
// header holds, and whether a record's moves stay on the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "persist/format.hpp"

namespace flipcore {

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
  if (size == 0 || std::memcmp(p, AI_DATA_MAGIC, magic) != 0) return HeaderVerdict::foreign;
  constexpr size_t FORMAT_BYTES = sizeof AI_DATA_FORMAT;
  unsigned char format[FORMAT_BYTES];
  for (int i = 0; i < 3; ++i) store_le(format + 4 * i, AI_DATA_FORMAT[i]);
  if (size > AI_DATA_FORMAT_OFFSET) {
    const size_t have =
        size - AI_DATA_FORMAT_OFFSET < FORMAT_BYTES ? size - AI_DATA_FORMAT_OFFSET : FORMAT_BYTES;
    if (std::memcmp(p + AI_DATA_FORMAT_OFFSET, format, have) != 0)
      return HeaderVerdict::other_format;
  }
  return size < AI_DATA_HEADER_BYTES ? HeaderVerdict::cut : HeaderVerdict::valid;
}

// True when some move of the record lies outside the board (col or row not 0..7).
inline bool has_off_board_move(const unsigned char* record, int32_t move_count) {
  const unsigned char* m = record + RECORD_MOVES_OFFSET;
  uint32_t outside = 0;
  for (int32_t i = 0; i < 2 * move_count; ++i)
    outside |= load_le<uint32_t>(m + 4 * i) & ~uint32_t{7};
  return outside != 0;
}

}  // namespace flipcore
