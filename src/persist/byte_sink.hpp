// Where the writer's bytes go: a file descriptor or a growing byte vector,
// through one buffer. The serializer fills the buffer; a flush hands it on.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "persist/ai_data.hpp"
#include "persist/byte_buffer.hpp"

namespace flipcore {

struct ByteSink {
  ByteBuffer buffer;
  size_t used = 0;
  int fd = -1;                             // the file, or
  std::vector<unsigned char>* out = nullptr;  // the bytes in memory
  InterruptPoll interrupted = nullptr;
  int error = 0;  // the first write error; later flushes then write nothing
  // For a file that is synced at its end: the disk's writing is started behind
  // the flushes, block by block, so that the closing sync has only the tail to
  // wait for instead of the whole file.
  bool writes_back = false;
  uint64_t flushed = 0;       // bytes handed to the file so far
  uint64_t written_back = 0;  // bytes whose writing back has been started
};

// Hands the buffer on and empties it. Polls `interrupted` once per flush and
// when a write is interrupted by a signal.
void flush(ByteSink& sink);

// `count` bytes of room in the buffer, flushing first when it has less.
inline unsigned char* room(ByteSink& sink, size_t count) {
  assert(count <= sink.buffer.size());
  if (sink.buffer.size() - sink.used < count) flush(sink);
  assert(sink.buffer.size() - sink.used >= count);
  unsigned char* p = sink.buffer.data() + sink.used;
  sink.used += count;
  return p;
}

}  // namespace flipcore
