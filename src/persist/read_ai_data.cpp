// The AI data reader: one parser over a ByteSource, fed from a file or from
// memory.
//
// The records go into a TableBatch as they are read, and into the table when
// the load ends, each segment all at once (see table_batch.hpp): memory follows
// the records actually read, never what the file claims, and the batch holds
// copies only, so that a signal handler run by a read's poll may load into the
// table or empty it meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "persist/ai_data.hpp"
#include "persist/byte_source.hpp"
#include "persist/format.hpp"
#include "persist/read_records.hpp"
#include "search/table_batch.hpp"

namespace flipcore {
namespace {

constexpr size_t FILE_BUFFER_BYTES = size_t{1} << 20;

// The records that `bytes` of records can hold at most.
uint64_t records_in(uint64_t bytes) {
  return bytes < AI_DATA_HEADER_BYTES ? 0 : (bytes - AI_DATA_HEADER_BYTES) / AI_DATA_RECORD_BYTES;
}

// The bytes that back a file: for a regular file the smaller of its size and the
// blocks it occupies, so that the holes of a sparse file count for nothing.
uint64_t backed_bytes(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return std::min<uint64_t>(static_cast<uint64_t>(st.st_size), uint64_t(st.st_blocks) * 512);
}

bool read_records(ByteSource& r, uint32_t entries, TableBatch& batch) {
  for (uint32_t i = 0; i < entries; ++i) {
    RecordHead head;
    Move moves[AI_DATA_MAX_MOVES];
    if (!read_record(r, head, moves)) return false;
    batch.add(head.key, head.value, head.flag, head.depth, moves,
              static_cast<uint32_t>(head.move_count));
  }
  return true;
}

// Whatever ends the load (a bad record, the end of the bytes, an interruption,
// a failed allocation) puts what was read first.
// `backed`: the bytes that back the stream, which bound the records it holds.
bool read_ai_data(ByteSource& r, AiData& data, uint64_t backed) {
  uint32_t entries;
  if (!read_header(r, data.keys, entries)) return false;
  TranspositionTable& table = data.table;
  TableBatch batch(table);
  batch.expect(std::min<uint64_t>(entries, records_in(backed)));
  bool complete;
  try {
    complete = read_records(r, entries, batch);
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
