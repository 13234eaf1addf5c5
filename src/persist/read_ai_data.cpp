// The AI data reader: one parser over a ByteSource, fed from a file or from
// memory.
//
// Memory follows the records actually read, never what the file claims: the
// index is reserved up front only for as many entries as the count, the file's
// bytes on disk (a sparse file's apparent size backs nothing) and a fixed cap all
// allow, and then grows as new entries arrive (see Reservation).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "persist/ai_data.hpp"
#include "persist/byte_source.hpp"
#include "persist/format.hpp"

namespace flipcore {
namespace {

constexpr size_t FILE_BUFFER_BYTES = size_t{1} << 20;
// What the index is reserved for before any record has been read.
constexpr uint64_t UP_FRONT_ENTRIES = uint64_t{1} << 20;

bool read_words(ByteSource& r, uint64_t* words, int count) {
  const unsigned char* p = take(r, 8 * static_cast<size_t>(count));
  if (!p) return false;
  for (int i = 0; i < count; ++i) words[i] = load_le<uint64_t>(p + 8 * i);
  return true;
}

bool read_header(ByteSource& r, KeySet& keys, uint32_t& entries) {
  const unsigned char* magic = take(r, 6);  // the sixth byte is not checked
  if (!magic || std::memcmp(magic, AI_DATA_MAGIC, sizeof AI_DATA_MAGIC) != 0) return false;
  const unsigned char* format = take(r, 12);
  if (!format) return false;
  for (int i = 0; i < 3; ++i)
    if (load_le<int32_t>(format + 4 * i) != AI_DATA_FORMAT[i]) return false;
  if (!read_words(r, keys.z1, SQUARES) || !read_words(r, keys.z2, SQUARES) ||
      !read_words(r, &keys.k1, 1) || !read_words(r, &keys.k2, 1))
    return false;
  const unsigned char* count = take(r, 4);
  if (!count) return false;
  entries = load_le<uint32_t>(count);
  return true;
}

bool read_record(ByteSource& r, TranspositionTable& table) {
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
  table.put(key, value, flag, depth, moves, static_cast<uint32_t>(count));
  return true;
}

// The records that `bytes` of records can hold at most.
uint64_t records_in(uint64_t bytes) {
  return bytes < AI_DATA_HEADER_BYTES ? 0 : (bytes - AI_DATA_HEADER_BYTES) / AI_DATA_RECORD_BYTES;
}

// The bytes that back a file: for a regular file the smaller of its size and the
// blocks it occupies, so that the holes of a sparse file count for nothing (on a
// compressing file system this underestimates, which only costs a few doublings).
uint64_t backed_bytes(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return std::min<uint64_t>(static_cast<uint64_t>(st.st_size), uint64_t(st.st_blocks) * 512);
}

// Room in the index for the entries still to come. Before any record has been
// read, only for what the count, the file's bytes and a fixed cap all allow;
// then, each time the new entries fill it, for twice as many, or for what the
// records read so far project onto the rest of the file's bytes when that is
// more. Growing in steps costs a rehash each; the projection saves most of them
// for a large file of distinct keys, and a file of repeated keys never gets past
// the first step.
struct Reservation {
  uint64_t base;          // entries in the table before the load
  uint64_t declared;      // the file's count
  uint64_t backed;        // the bytes that back the file
  uint64_t allowance = 0; // new entries the index has room for

  void start(TranspositionTable& table) {
    allowance = std::min({declared, records_in(backed), UP_FRONT_ENTRIES});
    table.reserve(base + allowance);
  }

  // Before the record after the first `read`, which ends at stream `position`.
  void keep_up(TranspositionTable& table, uint64_t read, uint64_t position) {
    // A signal handler run by the poll may have emptied the table meanwhile.
    if (table.size() < base) base = table.size();
    const uint64_t added = table.size() - base;
    if (added < allowance || allowance >= declared) return;
    const uint64_t step = std::max<uint64_t>(2 * allowance, 1024);
    allowance = std::min(declared, std::max(step, projected(added, read, position)));
    table.reserve(base + allowance);
  }

  uint64_t projected(uint64_t added, uint64_t read, uint64_t position) const {
    if (read == 0 || backed <= position) return 0;
    const double record_bytes = double(position - AI_DATA_HEADER_BYTES) / double(read);
    const double rest = double(backed - position) / record_bytes;
    return added + static_cast<uint64_t>(rest * double(added) / double(read));
  }
};

// Walks ahead of the reader over the records already at hand and prefetches
// their index slots, so that the inserts do not wait on memory one at a time.
// Stops at anything it cannot parse; the reader judges that.
struct Lookahead {
  uint64_t position = 0;  // stream position of the next record to look at
  uint64_t records = 0;   // records looked at so far
};

constexpr uint64_t LOOKAHEAD_RECORDS = 16;

void look_ahead(const ByteSource& r, const TranspositionTable& table, Lookahead& ahead,
                uint64_t current, uint32_t entries) {
  if (ahead.position < r.taken) ahead = Lookahead{r.taken, current};
  while (ahead.records < current + LOOKAHEAD_RECORDS && ahead.records < entries) {
    const uint64_t at = r.begin + (ahead.position - r.taken);
    if (at + AI_DATA_RECORD_BYTES > r.end) return;
    const auto count = load_le<int32_t>(r.data + at + 21);
    if (count < 0 || count > AI_DATA_MAX_MOVES) return;
    table.prefetch(load_le<uint64_t>(r.data + at));
    ahead.position += AI_DATA_RECORD_BYTES + AI_DATA_MOVE_BYTES * static_cast<uint64_t>(count);
    ++ahead.records;
  }
}

bool read_ai_data(ByteSource& r, AiData& data, uint64_t backed) {
  uint32_t entries;
  if (!read_header(r, data.keys, entries)) return false;
  TranspositionTable& table = data.table;
  Reservation reservation{table.size(), entries, backed};
  reservation.start(table);
  Lookahead ahead;
  for (uint32_t i = 0; i < entries; ++i) {
    reservation.keep_up(table, i, r.taken);
    look_ahead(r, table, ahead, i, entries);
    if (!read_record(r, table)) return false;
  }
  return true;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

bool load_ai_data(AiData& data, const std::string& path, InterruptPoll interrupted) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A FIFO without a writer blocks the open; a signal must be able to end it.
    if (fd < 0 && errno == EINTR && interrupted && interrupted()) throw TransferInterrupted{};
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  FdCloser closer{fd};
  FileFeed feed{fd, ByteBuffer(FILE_BUFFER_BYTES), interrupted};
  ByteSource source = file_source(feed);
  return read_ai_data(source, data, backed_bytes(fd));
}

bool load_ai_data_from_bytes(AiData& data, const unsigned char* bytes, size_t size) {
  ByteSource source = memory_source(bytes, size);
  return read_ai_data(source, data, size);
}

void init_ai_data(AiData& data, const std::string& path, InterruptPoll interrupted) {
  if (!load_ai_data(data, path, interrupted)) {
    data.keys = fresh_keys();
    data.table.clear();
  }
}

}  // namespace flipcore
