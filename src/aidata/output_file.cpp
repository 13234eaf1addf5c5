#include "aidata/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aidata/file_checks.hpp"
#include "aidata/tool_error.hpp"
#include "persist/temporary_file.hpp"

namespace flipcore::aidata {
namespace {

// 4 MiB. Writes of a quarter of it, 1 MiB, or more skip the buffer, so whatever is copied always
// fits after a flush.
constexpr size_t OUTPUT_BUFFER_BYTES = size_t{4} << 20;

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/b" gives "/", since the part before the slash would be empty; "a/b" gives "a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

AtomicOutput::AtomicOutput(const std::string& target)
    : target_(target), buffer_(new unsigned char[OUTPUT_BUFFER_BYTES]) {
  // The temporaries are the engine's save's: named with the writer's pid,
  // locked while written, with the old file's owner, group and mode; so the
  // ones a killed tool or engine left are the same kind and go the same way.
  remove_stale_temporaries(target);
  fd_ = create_temporary(target, temporary_);
  if (fd_ < 0) fail_os(errno, temporary_.empty() ? target : temporary_);
}

AtomicOutput::~AtomicOutput() {
  if (committed_) return;
  // commit sets fd_ to -1 before closing, so a failed rename doesn't close twice but still removes
  // the file.
  if (fd_ >= 0) ::close(fd_);
  ::unlink(temporary_.c_str());
}

void AtomicOutput::write_all(const unsigned char* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd_, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_os(errno, temporary_);
    // Treated as a full disk, as retrying a write that makes no progress could loop forever.
    if (n == 0) fail_os(ENOSPC, temporary_);
    done += static_cast<size_t>(n);
  }
}

void AtomicOutput::flush() {
  write_all(buffer_.get(), used_);
  used_ = 0;
}

void AtomicOutput::write(const unsigned char* bytes, size_t count) {
  // Counts buffered bytes too, but not write_at, so filling in the header doesn't count it twice.
  written_ += count;
  if (count >= OUTPUT_BUFFER_BYTES / 4) {  // a long run of records: no copy
    // Earlier bytes must go out first to keep the file in order.
    flush();
    return write_all(bytes, count);
  }
  if (OUTPUT_BUFFER_BYTES - used_ < count) flush();
  std::memcpy(buffer_.get() + used_, bytes, count);
  used_ += count;
}

void AtomicOutput::reserve_header() {
  const unsigned char placeholder[AI_DATA_HEADER_BYTES] = {};
  write(placeholder, sizeof placeholder);
}

void AtomicOutput::write_at(uint64_t offset, const unsigned char* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    // pwrite leaves the file position alone, so the sequential stream continues where it was.
    const ssize_t n = ::pwrite(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_os(errno, temporary_);
    if (n == 0) fail_os(ENOSPC, temporary_);
    done += static_cast<size_t>(n);
  }
}

void AtomicOutput::put_header(const unsigned char* keys, uint32_t count) {
  unsigned char header[AI_DATA_HEADER_BYTES];
  encode_header(header, keys, count);
  // The placeholder may still be buffered; flushed later, its zeros would overwrite the real
  // header.
  flush();
  write_at(0, header, sizeof header);
}

OutputPart::OutputPart(AtomicOutput& out, uint64_t offset)
    : out_(out), offset_(offset), buffer_(new unsigned char[OUTPUT_BUFFER_BYTES]) {}

// The destructor doesn't call this, so the owner must, before the output is committed.
void OutputPart::flush() {
  out_.write_at(offset_, buffer_.get(), used_);
  offset_ += used_;
  used_ = 0;
}

void OutputPart::write(const unsigned char* bytes, size_t count) {
  written_ += count;
  if (count >= OUTPUT_BUFFER_BYTES / 4) {  // a long run of records: no copy
    flush();
    out_.write_at(offset_, bytes, count);
    offset_ += count;
    return;
  }
  if (OUTPUT_BUFFER_BYTES - used_ < count) flush();
  std::memcpy(buffer_.get() + used_, bytes, count);
  used_ += count;
}

void AtomicOutput::commit() {
  flush();
  // Syncing before the rename keeps a crash from leaving the target's name on incomplete data.
  if (::fsync(fd_) != 0) fail_os(errno, temporary_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail_os(errno, temporary_);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail_os(errno, target_);
  committed_ = true;
  // Makes the rename itself durable; the new file is in place whatever this gives.
  const int dir = ::open(directory_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace flipcore::aidata
