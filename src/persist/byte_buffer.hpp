// The one large buffer a file is streamed through. Not zeroed: every byte is
// written before it is read, and zeroing a megabyte per load or save would cost
// more than a small file's whole transfer.
#pragma once

#include <cstddef>
#include <memory>

namespace flipcore {

struct ByteBuffer {
  explicit ByteBuffer(size_t size) : bytes(new unsigned char[size]), count(size) {}

  unsigned char* data() { return bytes.get(); }
  const unsigned char* data() const { return bytes.get(); }
  size_t size() const { return count; }

  std::unique_ptr<unsigned char[]> bytes;
  size_t count;
};

}  // namespace flipcore
