// Where the reader's bytes come from: a buffer in memory, all at hand from the
// start, or a file descriptor streamed through one large buffer. The parser sees
// a window of bytes and asks for more; only a file source can give more, so one
// parser serves both, and bytes in memory are never copied.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "persist/ai_data.hpp"
#include "persist/byte_buffer.hpp"

namespace flipcore {

struct FileFeed {
  int fd;
  ByteBuffer buffer;
  InterruptPoll interrupted;
};

struct ByteSource {
  const unsigned char* data;
  size_t begin;           // the next byte to take
  size_t end;             // the end of the bytes at hand
  uint64_t taken;         // stream position of data[begin]
  FileFeed* feed;         // null for bytes in memory
};

inline ByteSource memory_source(const unsigned char* data, size_t size) {
  return ByteSource{data, 0, size, 0, nullptr};
}

inline ByteSource file_source(FileFeed& feed) {
  return ByteSource{feed.buffer.data(), 0, 0, 0, &feed};
}

// Reads more of the file until `count` bytes are at hand; false at its end (or
// on a read error). Polls `interrupted` once per read.
bool refill(ByteSource& source, size_t count);

// `count` bytes at data[begin], or null when the stream ends first.
inline const unsigned char* take(ByteSource& source, size_t count) {
  assert(source.begin <= source.end);
  if (source.end - source.begin < count && !refill(source, count)) return nullptr;
  assert(source.end - source.begin >= count);
  const unsigned char* p = source.data + source.begin;
  source.begin += count;
  source.taken += count;
  return p;
}

// Passes over `count` bytes that are already at hand.
inline void skip(ByteSource& source, size_t count) {
  assert(count <= source.end - source.begin);
  source.begin += count;
  source.taken += count;
}

}  // namespace flipcore
