#include "persist/byte_sink.hpp"

#include <unistd.h>

#include <cerrno>

namespace flipcore {

void flush(ByteSink& sink) {
  if (sink.interrupted && sink.interrupted()) throw TransferInterrupted{};
  if (sink.out) {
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
  sink.used = 0;
}

}  // namespace flipcore
