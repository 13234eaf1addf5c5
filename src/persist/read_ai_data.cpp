#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "persist/ai_data.hpp"
#include "persist/byte_buffer.hpp"
#include "persist/format.hpp"
#include "search/keys.hpp"

namespace flipcore {
namespace {

// Streams a file through one large buffer.
struct FileReader {
  int fd;
  ByteBuffer buffer;
  size_t begin = 0;
  size_t end = 0;
  uint64_t taken = 0;  // stream position of buffer[begin]
};

// Makes `count` bytes available at buffer[begin]; false at the end of the file.
bool fill(FileReader& r, size_t count) {
  if (r.end - r.begin >= count) return true;
  std::memmove(r.buffer.data(), r.buffer.data() + r.begin, r.end - r.begin);
  r.end -= r.begin;
  r.begin = 0;
  while (r.end < count) {
    const ssize_t got = ::read(r.fd, r.buffer.data() + r.end, r.buffer.size() - r.end);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    r.end += static_cast<size_t>(got);
  }
  return true;
}

const unsigned char* take(FileReader& r, size_t count) {
  if (!fill(r, count)) return nullptr;
  const unsigned char* p = r.buffer.data() + r.begin;
  r.begin += count;
  r.taken += count;
  return p;
}

bool read_words(FileReader& r, uint64_t* words, int count) {
  const unsigned char* p = take(r, 8 * static_cast<size_t>(count));
  if (!p) return false;
  for (int i = 0; i < count; ++i) words[i] = load_le<uint64_t>(p + 8 * i);
  return true;
}

bool read_header(FileReader& r, uint32_t& entries) {
  const unsigned char* magic = take(r, 6);  // the sixth byte is not checked
  if (!magic || std::memcmp(magic, AI_DATA_MAGIC, sizeof AI_DATA_MAGIC) != 0) return false;
  const unsigned char* format = take(r, 12);
  if (!format) return false;
  for (int i = 0; i < 3; ++i)
    if (load_le<int32_t>(format + 4 * i) != AI_DATA_FORMAT[i]) return false;
  if (!read_words(r, Z1, SQUARES) || !read_words(r, Z2, SQUARES) || !read_words(r, &K1, 1) ||
      !read_words(r, &K2, 1))
    return false;
  const unsigned char* count = take(r, 4);
  if (!count) return false;
  entries = load_le<uint32_t>(count);
  return true;
}

bool read_record(FileReader& r, TranspositionTable& table) {
  const unsigned char* p = take(r, AI_DATA_RECORD_BYTES);
  if (!p) return false;
  const auto key = load_le<uint64_t>(p);
  const auto value = load_le<double>(p + 8);
  const uint8_t flag = p[16];
  const auto depth = load_le<int32_t>(p + 17);
  const auto count = load_le<int32_t>(p + 21);
  if (count < 0 || count > AI_DATA_MAX_MOVES) return false;
  const unsigned char* raw = take(r, AI_DATA_MOVE_BYTES * static_cast<size_t>(count));
  if (!raw) return false;
  Move moves[AI_DATA_MAX_MOVES];
  for (int i = 0; i < count; ++i)
    moves[i] = Move{load_le<int32_t>(raw + 8 * i), load_le<int32_t>(raw + 8 * i + 4)};
  put(table, key, value, flag, depth, moves, static_cast<uint32_t>(count));
  return true;
}

// Room for the records that the file's size can actually hold, so that a large
// count with nothing behind it reserves nothing.
void reserve_for_file(TranspositionTable& table, int fd, uint32_t entries) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < AI_DATA_HEADER_BYTES)
    return;
  const uint64_t backed = (static_cast<uint64_t>(st.st_size) - AI_DATA_HEADER_BYTES) / AI_DATA_RECORD_BYTES;
  reserve(table, size(table) + std::min<uint64_t>(entries, backed));
}

// Walks ahead of the reader over the records already in the buffer and
// prefetches their index slots, so that the inserts do not wait on memory one
// at a time. Stops at anything it cannot parse; the reader judges that.
struct Lookahead {
  uint64_t position = 0;  // stream position of the next record to look at
  uint64_t records = 0;   // records looked at so far
};

constexpr uint64_t LOOKAHEAD_RECORDS = 16;

void look_ahead(const FileReader& r, const TranspositionTable& table, Lookahead& ahead,
                uint64_t current, uint32_t entries) {
  if (ahead.position < r.taken) ahead = Lookahead{r.taken, current};
  while (ahead.records < current + LOOKAHEAD_RECORDS && ahead.records < entries) {
    const size_t at = r.begin + static_cast<size_t>(ahead.position - r.taken);
    if (at + AI_DATA_RECORD_BYTES > r.end) return;
    const auto count = load_le<int32_t>(r.buffer.data() + at + 21);
    if (count < 0 || count > AI_DATA_MAX_MOVES) return;
    prefetch(table, load_le<uint64_t>(r.buffer.data() + at));
    ahead.position += AI_DATA_RECORD_BYTES + AI_DATA_MOVE_BYTES * static_cast<uint64_t>(count);
    ++ahead.records;
  }
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

bool load_ai_data(TranspositionTable& table, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FdCloser closer{fd};
  FileReader reader{fd, ByteBuffer(size_t{1} << 20)};
  uint32_t entries;
  if (!read_header(reader, entries)) return false;
  reserve_for_file(table, fd, entries);
  Lookahead ahead;
  for (uint32_t i = 0; i < entries; ++i) {
    look_ahead(reader, table, ahead, i, entries);
    if (!read_record(reader, table)) return false;
  }
  return true;
}

}  // namespace flipcore
