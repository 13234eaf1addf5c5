/*
 * Slides the unread bytes to the front of the file buffer and reads behind them, so that a field
 * or record split across two reads ends up contiguous.
 */
#include "persist/byte_source.hpp"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace flipcore {

bool refill(ByteSource& source, size_t count) {
  FileFeed* feed = source.feed;
  if (!feed || count > feed->buffer.size()) return false;
  unsigned char* bytes = feed->buffer.data();
  // With begin 1000 and end 1010, ten bytes move to 0..9; `taken` stays, as the stream position is
  // unchanged.
  std::memmove(bytes, bytes + source.begin, source.end - source.begin);
  source.end -= source.begin;
  source.begin = 0;
  while (source.end < count) {
    if (feed->interrupted && feed->interrupted()) throw TransferInterrupted{};
    const ssize_t got = ::read(feed->fd, bytes + source.end, feed->buffer.size() - source.end);
    if (got < 0 && errno == EINTR) continue;  // polled above
    if (got <= 0) return false;
    source.end += static_cast<size_t>(got);
    assert(source.end <= feed->buffer.size());
  }
  return true;
}

}  // namespace flipcore
