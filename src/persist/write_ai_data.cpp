#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "persist/ai_data.hpp"
#include "persist/format.hpp"
#include "search/keys.hpp"

namespace flipcore {
namespace {

constexpr size_t BUFFER_BYTES = size_t{1} << 20;
constexpr size_t LARGEST_RECORD = AI_DATA_RECORD_BYTES + AI_DATA_MOVE_BYTES * AI_DATA_MAX_MOVES;

// Streams bytes to a file through one large buffer; remembers the first error.
struct FileWriter {
  int fd;
  std::vector<unsigned char> buffer;
  size_t used = 0;
  int error = 0;
};

void flush(FileWriter& w) {
  size_t done = 0;
  while (w.error == 0 && done < w.used) {
    const ssize_t n = ::write(w.fd, w.buffer.data() + done, w.used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) w.error = errno;
    else if (n == 0) w.error = ENOSPC;
    else done += static_cast<size_t>(n);
  }
  w.used = 0;
}

unsigned char* room(FileWriter& w, size_t count) {
  if (w.buffer.size() - w.used < count) flush(w);
  unsigned char* p = w.buffer.data() + w.used;
  w.used += count;
  return p;
}

void write_header(FileWriter& w, uint32_t entries) {
  unsigned char* p = room(w, AI_DATA_HEADER_BYTES);
  std::memcpy(p, AI_DATA_MAGIC, sizeof AI_DATA_MAGIC);
  p[5] = 0;
  for (int i = 0; i < 3; ++i) store_le(p + 6 + 4 * i, AI_DATA_FORMAT[i]);
  p += 18;
  for (int q = 0; q < SQUARES; ++q, p += 8) store_le(p, Z1[q]);
  for (int q = 0; q < SQUARES; ++q, p += 8) store_le(p, Z2[q]);
  store_le(p, K1);
  store_le(p + 8, K2);
  store_le(p + 16, entries);
}

void write_record(FileWriter& w, PositionKey key, double value, uint8_t flag, int32_t depth,
                  const MovesView& moves) {
  const uint32_t count = moves.count < AI_DATA_MAX_MOVES ? moves.count : AI_DATA_MAX_MOVES;
  unsigned char* p = room(w, LARGEST_RECORD);
  store_le(p, key);
  store_le(p + 8, value);
  p[16] = flag;
  store_le(p + 17, depth);
  store_le(p + 21, static_cast<int32_t>(count));
  p += AI_DATA_RECORD_BYTES;
  for (uint32_t i = 0; i < count; ++i, p += AI_DATA_MOVE_BYTES) {
    const Move m = moves[i];
    store_le(p, m.col);
    store_le(p + 4, m.row);
  }
  w.used = static_cast<size_t>(p - w.buffer.data());
}

// A link is replaced through, as writing to it would.
std::string final_target(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string target(resolved);
  std::free(resolved);
  return target;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A new file beside `target`, named after it, with the mode a new file gets (or
// the mode of the file it will replace).
int create_temporary(const std::string& target, std::string& name) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      struct stat st;
      if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

void write_table(FileWriter& w, const TranspositionTable& table) {
  write_header(w, static_cast<uint32_t>(size(table)));
  for_each(table, [&w](PositionKey key, double value, uint8_t flag, int32_t depth,
                       const MovesView& moves) { write_record(w, key, value, flag, depth, moves); });
  flush(w);
}

int finish(FileWriter& w) {
  if (w.error == 0 && ::fsync(w.fd) != 0) w.error = errno;
  if (::close(w.fd) != 0 && w.error == 0) w.error = errno;
  return w.error;
}

}  // namespace

int write_ai_data(const TranspositionTable& table, const std::string& path) {
  if (size(table) > UINT32_MAX) return EOVERFLOW;
  const std::string target = final_target(path);
  FileWriter writer{-1, std::vector<unsigned char>(BUFFER_BYTES)};
  std::string temporary;
  writer.fd = create_temporary(target, temporary);
  if (writer.fd < 0) return errno;
  try {
    write_table(writer, table);
  } catch (...) {
    ::close(writer.fd);
    ::unlink(temporary.c_str());
    throw;
  }
  int error = finish(writer);
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return error;
  }
  // Make the rename itself durable; the new file is in place whatever this gives.
  const int dir = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace flipcore
