#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "persist/ai_data.hpp"
#include "persist/byte_buffer.hpp"
#include "persist/format.hpp"
#include "search/keys.hpp"

namespace flipcore {
namespace {

constexpr size_t BUFFER_BYTES = size_t{1} << 20;
constexpr size_t LARGEST_RECORD = AI_DATA_RECORD_BYTES + AI_DATA_MOVE_BYTES * AI_DATA_MAX_MOVES;

// Streams bytes to a file through one large buffer; remembers the first error.
struct FileWriter {
  int fd;
  ByteBuffer buffer;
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

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that writing to `path` would write: symbolic links are followed, also
// to a target that does not exist yet, so that the link itself stays. Returns 0
// or the errno (ELOOP for a cycle).
int final_target(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(target.c_str(), &link[0], link.size());
    if (n < 0) return errno;
    link.resize(static_cast<size_t>(n));
    target = link[0] == '/' ? link : directory_of(target) + "/" + link;
  }
  return ELOOP;
}

// A new file beside `target`, with the mode a new file gets (or the mode of the
// file it will replace). Its name starts with the target's, shortened so that it
// stays within the file system's limit on names.
int create_temporary(const std::string& target, std::string& name) {
  static unsigned counter = 0;
  const size_t slash = target.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::string stem = target.substr(0, base) + target.substr(base, 200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = stem + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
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
  std::string target;
  if (const int error = final_target(path, target)) return error;
  FileWriter writer{-1, ByteBuffer(BUFFER_BYTES)};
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
