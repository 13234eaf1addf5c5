// The reader's parser: the header and one record at a time out of a ByteSource,
// decoded by the layout in format.hpp. Knows nothing of the table, so that the
// parse can also be run (and timed) on its own.
#pragma once

#include <cassert>
#include <cstring>

#include "persist/byte_source.hpp"
#include "persist/format.hpp"

namespace flipcore {

// The key set into `keys`, store by store as each arrives, and the entry count.
// False unless the magic letters (the terminator is not looked at), the format
// words and the whole header are there.
inline bool read_header(ByteSource& r, KeySet& keys, uint32_t& entries) {
  const unsigned char* start = take(r, AI_DATA_KEYS_OFFSET);
  if (!start || !header_known(start)) return false;
  const unsigned char* p = take(r, sizeof keys.z1);
  if (!p) return false;
  for (int q = 0; q < SQUARES; ++q) keys.z1[q] = load_le<uint64_t>(p + 8 * q);
  if (!(p = take(r, sizeof keys.z2))) return false;
  for (int q = 0; q < SQUARES; ++q) keys.z2[q] = load_le<uint64_t>(p + 8 * q);
  if (!(p = take(r, 8))) return false;
  keys.k1 = load_le<uint64_t>(p);
  if (!(p = take(r, 8))) return false;
  keys.k2 = load_le<uint64_t>(p);
  if (!(p = take(r, 4))) return false;
  entries = load_le<uint32_t>(p);
  return true;
}

// The next record's head, and its moves into `moves` (room for the most a
// record may hold). False when the stream ends inside it or its move count is
// outside 0..64.
inline bool read_record(ByteSource& r, RecordHead& head, Move* moves) {
  const unsigned char* p = take(r, AI_DATA_RECORD_BYTES);
  if (!p) return false;
  head = decode_record_head(p);  // before the next take, which may move the bytes
  if (!move_count_valid(head.move_count)) return false;
  static_assert(AI_DATA_MAX_MOVES >= 2, "the short path decodes two moves");
  const size_t length = AI_DATA_MOVE_BYTES * static_cast<size_t>(head.move_count);
  if (head.move_count <= 2 && r.end - r.begin >= 2 * AI_DATA_MOVE_BYTES) {
    // At most two moves, as most entries have, with two moves' bytes at hand:
    // both are decoded whatever the count (only the first move_count are the
    // record's), so that the copy does not branch on the count.
    decode_moves(p + AI_DATA_RECORD_BYTES, 2, moves);
    skip(r, length);
    return true;
  }
  const unsigned char* raw = take(r, length);
  if (!raw) return false;
  decode_moves(raw, head.move_count, moves);
  return true;
}

}  // namespace flipcore
