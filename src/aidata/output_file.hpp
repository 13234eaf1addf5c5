// A new AI data file that appears at its path only when it is complete: bytes
// go to a temporary file beside the target, which is synced and renamed over
// it on commit. Until then the target is untouched, and an output dropped
// without commit (an error, Ctrl-C) removes its temporary file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace flipcore::aidata {

class AtomicOutput {
 public:
  // `target` must be the final file name (symbolic links already resolved).
  explicit AtomicOutput(const std::string& target);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  void write(const unsigned char* bytes, size_t count);
  // Writes at a given offset, beside the buffered stream; for threads that
  // each write their own part of the file (safe to call from several).
  void write_at(uint64_t offset, const unsigned char* bytes, size_t count);
  // Writes a placeholder for the header, which put_header fills in once the
  // number of records is known.
  void reserve_header();
  // Puts the header in place of the placeholder.
  void put_header(const unsigned char* keys, uint32_t count);
  void commit();

  uint64_t written() const { return written_; }

 private:
  void flush();
  void write_all(const unsigned char* bytes, size_t count);

  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  bool committed_ = false;
};

// One thread's part of an output: a buffered stream from `offset` on.
class OutputPart {
 public:
  OutputPart(AtomicOutput& out, uint64_t offset);
  ~OutputPart() = default;
  void write(const unsigned char* bytes, size_t count);
  void flush();
  uint64_t written() const { return written_; }

 private:
  AtomicOutput& out_;
  uint64_t offset_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t used_ = 0;
  uint64_t written_ = 0;
};

// Writes kept records to an output, joining records that lie next to each
// other in the scan buffer into one write. `release` must be the scan's.
template <typename Output>
class RunWriter {
 public:
  explicit RunWriter(Output& out) : out_(out) {}

  void keep(const unsigned char* bytes, size_t count) {
    if (bytes != start_ + length_) {
      release();
      start_ = bytes;
    }
    length_ += count;
  }
  void release() {
    if (length_) out_.write(start_, length_);
    start_ = nullptr;
    length_ = 0;
  }

 private:
  Output& out_;
  const unsigned char* start_ = nullptr;
  size_t length_ = 0;
};

}  // namespace flipcore::aidata
