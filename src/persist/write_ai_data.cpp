// The AI data writer: one serializer over a ByteSink, and the ways a save
// reaches its target (atomically through a temporary file, or in place).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "persist/ai_data.hpp"
#include "persist/byte_sink.hpp"
#include "persist/format.hpp"
#include "persist/save_target.hpp"
#include "persist/temporary_file.hpp"
#include "search/keys.hpp"

namespace flipcore {
namespace {

constexpr size_t FILE_BUFFER_BYTES = size_t{1} << 20;
constexpr size_t MEMORY_BUFFER_BYTES = size_t{1} << 16;
constexpr size_t LARGEST_RECORD = AI_DATA_RECORD_BYTES + AI_DATA_MOVE_BYTES * AI_DATA_MAX_MOVES;

void write_header(ByteSink& w, const KeySet& keys, uint32_t entries) {
  unsigned char* p = room(w, AI_DATA_HEADER_BYTES);
  std::memcpy(p, AI_DATA_MAGIC, sizeof AI_DATA_MAGIC);
  p[5] = 0;
  for (int i = 0; i < 3; ++i) store_le(p + 6 + 4 * i, AI_DATA_FORMAT[i]);
  p += 18;
  for (int q = 0; q < SQUARES; ++q, p += 8) store_le(p, keys.z1[q]);
  for (int q = 0; q < SQUARES; ++q, p += 8) store_le(p, keys.z2[q]);
  store_le(p, keys.k1);
  store_le(p + 8, keys.k2);
  store_le(p + 16, entries);
}

// Never flushes: `moves` points into the table, which the signal handlers that
// a flush's poll runs could change.
void write_record(ByteSink& w, PositionKey key, double value, uint8_t flag, int32_t depth,
                  const MovesView& moves) {
  const uint32_t count = moves.count < AI_DATA_MAX_MOVES ? moves.count : AI_DATA_MAX_MOVES;
  unsigned char* p = w.buffer.data() + w.used;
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

// The buffer is flushed between records, where nothing of the table is held: a
// signal handler run by the poll may change the table (for_each then ends its
// walk). A table that changed on the way would give a file whose count is wrong,
// so the save then fails with EBUSY.
void write_table(ByteSink& w, const AiData& data) {
  const auto entries = static_cast<uint32_t>(data.table.size());
  write_header(w, data.keys, entries);
  if (w.buffer.size() - w.used < LARGEST_RECORD) flush(w);
  uint64_t written = 0;
  data.table.for_each(
      [&](PositionKey key, double value, uint8_t flag, int32_t depth, const MovesView& moves) {
        write_record(w, key, value, flag, depth, moves);
        ++written;
        if (w.buffer.size() - w.used < LARGEST_RECORD) flush(w);
      });
  flush(w);
  if (written != entries && w.error == 0) w.error = EBUSY;
}

// Writes the table to `fd` and closes it; returns the first error.
int write_and_close(const AiData& data, int fd, InterruptPoll interrupted, bool syncs) {
  ByteSink sink{ByteBuffer(FILE_BUFFER_BYTES), 0, fd, nullptr, interrupted, 0};
  try {
    write_table(sink, data);
  } catch (...) {
    ::close(fd);
    throw;
  }
  int error = sink.error;
  if (error == 0 && syncs && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Through a temporary file renamed over the target once it is complete and on
// disk: the old file is either wholly there or wholly replaced.
int write_atomically(const AiData& data, const std::string& target, InterruptPoll interrupted) {
  remove_stale_temporaries(target);
  std::string temporary;
  const int fd = create_temporary(target, temporary);
  if (fd < 0) return errno;
  int error;
  try {
    error = write_and_close(data, fd, interrupted, true);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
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

// Into a device, FIFO or socket as it is: a rename over it would put a regular
// file in its place. Opening a FIFO waits for a reader, as any writer's would.
int write_in_place(const AiData& data, const std::string& target, InterruptPoll interrupted) {
  int fd;
  do {
    fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EINTR && interrupted && interrupted()) throw TransferInterrupted{};
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) {
    // Replaced by a regular file since it was looked at: replace that one whole.
    ::close(fd);
    return write_atomically(data, target, interrupted);
  }
  // Only a block device keeps what it is given; the others have nothing to sync.
  return write_and_close(data, fd, interrupted, S_ISBLK(st.st_mode));
}

}  // namespace

int write_ai_data(const AiData& data, const std::string& path, InterruptPoll interrupted) {
  if (data.table.size() > UINT32_MAX) return EOVERFLOW;
  if (path.empty()) return ENOENT;
  std::string target;
  if (const int error = final_target(path, target)) return error;
  TargetKind kind;
  if (const int error = target_kind(target, kind)) return error;
  switch (kind) {
    case TargetKind::directory:
      return EISDIR;
    case TargetKind::in_place:
      return write_in_place(data, target, interrupted);
    case TargetKind::absent:
    case TargetKind::regular:
      break;
  }
  return write_atomically(data, target, interrupted);
}

int write_ai_data_to_bytes(const AiData& data, std::vector<unsigned char>& out) {
  if (data.table.size() > UINT32_MAX) return EOVERFLOW;
  ByteSink sink{ByteBuffer(MEMORY_BUFFER_BYTES), 0, -1, &out, nullptr, 0};
  write_table(sink, data);
  return 0;
}

}  // namespace flipcore
