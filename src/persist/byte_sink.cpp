#include "persist/byte_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace flipcore {
namespace {

constexpr uint64_t WRITE_BACK_BYTES = uint64_t{8} << 20;

// Starts the disk writing what was flushed since the last block went, without
// waiting for it; a hint only, whose failure the closing sync would report.
void start_write_back(ByteSink& sink) {
#ifdef SYNC_FILE_RANGE_WRITE
  if (sink.flushed - sink.written_back < WRITE_BACK_BYTES) return;
  ::sync_file_range(sink.fd, static_cast<off_t>(sink.written_back),
                    static_cast<off_t>(sink.flushed - sink.written_back), SYNC_FILE_RANGE_WRITE);
  sink.written_back = sink.flushed;
#else
  (void)sink;
#endif
}

}  // namespace

void flush(ByteSink& sink) {
  if (sink.interrupted && sink.interrupted()) throw TransferInterrupted{};
  if (sink.out) {
    assert(sink.used <= sink.buffer.size());
    sink.out->insert(sink.out->end(), sink.buffer.data(), sink.buffer.data() + sink.used);
    sink.used = 0;
    return;
  }
  size_t done = 0;
  while (sink.error == 0 && done < sink.used) {
    const ssize_t n = ::write(sink.fd, sink.buffer.data() + done, sink.used - done);
    if (n < 0 && errno == EINTR) {
      // A FIFO whose reader is slow blocks the write; a signal must be able to end it.
      if (sink.interrupted && sink.interrupted()) throw TransferInterrupted{};
      continue;
    }
    if (n < 0) sink.error = errno;
    else if (n == 0) sink.error = ENOSPC;
    else done += static_cast<size_t>(n);
  }
  assert(sink.error != 0 || done == sink.used);
  sink.flushed += done;
  sink.used = 0;
  if (sink.writes_back && sink.error == 0) start_write_back(sink);
}

}  // namespace flipcore
