/*
 * Hands out a regular file's bytes in order, up to its first hole. The constructor settles the
 * size and the end of data once. After that read moves position_ in step with the descriptor's own
 * offset, read_fully repeats read, and rewind sets both back to zero so that the same object can
 * be read again.
 */
#include "aidata/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "aidata/tool_error.hpp"

namespace flipcore::aidata {

InputFile::InputFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    // A socket (ENXIO) or a device without a driver: say what it is instead.
    const int error = errno;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      fail_content(path, path + " is not a regular file");
    fail_os(error, path);
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    // close may overwrite errno, so it is saved first. A constructor that throws never reaches the
    // destructor, so the descriptor must be closed here.
    const int error = errno;
    ::close(fd_);
    fail_os(error, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fail_content(path, path + " is not a regular file");
  }
  size_ = static_cast<uint64_t>(st.st_size);
  data_end_ = size_;
  const off_t hole = ::lseek(fd_, 0, SEEK_HOLE);  // not every file system tells: then none
  if (hole >= 0 && static_cast<uint64_t>(hole) < size_) data_end_ = static_cast<uint64_t>(hole);
  // SEEK_HOLE moved the offset to the hole it found, so without this seek the first read would
  // start there.
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    const int error = errno;
    ::close(fd_);
    fail_os(error, path);
  }
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

InputFile::~InputFile() { ::close(fd_); }

size_t InputFile::read(unsigned char* into, size_t size) {
  if (position_ >= data_end_) return 0;
  // With data_end_ 100 and position_ 90, a request for 64 bytes shrinks to 10, and the next call
  // returns 0.
  if (data_end_ - position_ < size) size = static_cast<size_t>(data_end_ - position_);
  for (;;) {
    const ssize_t got = ::read(fd_, into, size);
    if (got >= 0) {
      position_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) fail_os(errno, path_);
  }
}

size_t InputFile::read_fully(unsigned char* into, size_t size) {
  size_t have = 0;
  while (have < size) {
    const size_t got = read(into + have, size - have);
    if (got == 0) break;
    have += got;
  }
  return have;
}

void InputFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) fail_os(errno, path_);
  position_ = 0;
}

}  // namespace flipcore::aidata
