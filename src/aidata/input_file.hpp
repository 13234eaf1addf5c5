// An AI data file opened for reading. Only regular files are read: the open
// never blocks (a FIFO swapped in after the caller looked is refused, not
// waited on). The file ends for the reader at its first hole: the tools write
// files from start to end, so bytes that are not on disk (a sparse file's
// holes read as zeros, which look like records) are never AI data, and a
// file's records can cost no more memory or output than its bytes on disk.
#pragma once

#include <cstdint>
#include <string>

namespace flipcore::aidata {

class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads up to `size` bytes; 0 at the end of the file. Throws on an error.
  size_t read(unsigned char* into, size_t size);
  // Reads until `size` bytes or the end of the file; returns how many it read.
  size_t read_fully(unsigned char* into, size_t size);
  // Back to the first byte.
  void rewind();

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  // Where the first hole begins (the size when there is none).
  uint64_t data_end() const { return data_end_; }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t data_end_ = 0;
  uint64_t position_ = 0;
};

}  // namespace flipcore::aidata
