// The AI data reader: one parser over a ByteSource, fed from a file or from
// memory.
//
// Memory follows the records actually read, never what the file claims: the
// index is reserved up front only for as many entries as the count, the file's
// bytes on disk (a sparse file's apparent size backs nothing) and a fixed cap all
// allow, and then grows as new entries arrive (see Reservation). Records wait
// by segment in the batch until a segment has gathered its share (put_some):
// 32 bytes a record, at most a share for each segment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "persist/ai_data.hpp"
#include "persist/byte_source.hpp"
#include "persist/format.hpp"
#include "persist/read_records.hpp"

namespace flipcore {
namespace {

constexpr size_t FILE_BUFFER_BYTES = size_t{1} << 20;
// What the index is reserved for before any record has been read.
constexpr uint64_t UP_FRONT_ENTRIES = uint64_t{1} << 20;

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

  // Before the last `pending` of the first `read` records go in; they end at
  // stream `position`.
  void keep_up(TranspositionTable& table, uint64_t read, uint64_t pending, uint64_t position) {
    // A signal handler run by the poll may have emptied the table meanwhile.
    if (table.size() < base) base = table.size();
    const uint64_t added = table.size() - base + pending;
    assert(allowance <= declared);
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

// The staged records go into the table a block at a time, each segment's when
// it has gathered its share (see put_some). The batch holds copies only: a
// signal handler run by a read's poll may load or empty the table in between.
// Whatever ends the load (a bad record, the end of the bytes, an interruption, a
// failed allocation) puts what was read first.
void put_staged(TranspositionTable& table, TableBatch& batch, Reservation& reservation,
                uint64_t read, uint64_t position) {
  reservation.keep_up(table, read, batch.size(), position);
  table.put_some(batch);
}

bool read_records(ByteSource& r, TranspositionTable& table, uint32_t entries, TableBatch& batch,
                  Reservation& reservation) {
  for (uint32_t i = 0; i < entries; ++i) {
    RecordHead head;
    Move moves[AI_DATA_MAX_MOVES];
    if (!read_record(r, head, moves)) return false;
    batch.add(head.key, head.value, head.flag, head.depth, moves,
              static_cast<uint32_t>(head.move_count));
    if (batch.full()) put_staged(table, batch, reservation, i + 1, r.taken);
  }
  return true;
}

bool read_ai_data(ByteSource& r, AiData& data, uint64_t backed) {
  uint32_t entries;
  if (!read_header(r, data.keys, entries)) return false;
  TranspositionTable& table = data.table;
  Reservation reservation{table.size(), entries, backed};
  reservation.start(table);
  TableBatch batch;
  bool complete;
  try {
    complete = read_records(r, table, entries, batch, reservation);
  } catch (...) {
    table.put_batch(batch);  // what was read stays; a failure here propagates instead
    throw;
  }
  table.put_batch(batch);
  return complete;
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
