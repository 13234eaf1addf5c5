// The AI data writer: one serializer over a ByteSink, and the ways a save
// reaches its target (atomically through a temporary file, or in place).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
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

void write_header(ByteSink& w, const KeySet& keys, uint32_t entries) {
  encode_header(room(w, AI_DATA_HEADER_BYTES), keys, entries);
}

// Never flushes: `moves` points into the table, which the signal handlers that
// a flush's poll runs could change. The caller leaves room for the largest
// record, so bytes written past a short record's end stay inside the buffer and
// are overwritten by the next record before anything is flushed.
void write_record(ByteSink& w, PositionKey key, double value, uint8_t flag, int32_t depth,
                  const MovesView& moves) {
  const uint32_t count = moves.count < AI_DATA_MAX_MOVES ? moves.count : AI_DATA_MAX_MOVES;
  assert(w.buffer.size() - w.used >= record_bytes(static_cast<int32_t>(count)));
  unsigned char* p = w.buffer.data() + w.used;
  encode_record_head(p, RecordHead{key, value, flag, depth, static_cast<int32_t>(count)});
  p += AI_DATA_RECORD_BYTES;
  if (moves.squares && count - 1 < 2) {
    // One or two moves, as most entries have: both slots are written whatever
    // the count (the second from the last move, so that nothing beyond the
    // moves is read), and the record ends after its own. A branch on the count
    // would be mispredicted half the time.
    encode_square(p, moves.squares[0]);
    encode_square(p + AI_DATA_MOVE_BYTES, moves.squares[count - 1]);
    p += AI_DATA_MOVE_BYTES * count;
  } else if (moves.squares) {
    for (uint32_t i = 0; i < count; ++i, p += AI_DATA_MOVE_BYTES)
      encode_square(p, moves.squares[i]);
  } else {
    for (uint32_t i = 0; i < count; ++i, p += AI_DATA_MOVE_BYTES) encode_move(p, moves.moves[i]);
  }
  w.used = static_cast<size_t>(p - w.buffer.data());
}

// The buffer is flushed between records, where nothing of the table is held: a
// signal handler run by the poll may change the table (for_each looks up every
// record afresh). A table that changed size on the way would give a file whose
// count is wrong, so the save then fails with EBUSY.
void write_table(ByteSink& w, const AiData& data) {
  const auto entries = static_cast<uint32_t>(data.table.size());
  write_header(w, data.keys, entries);
  if (w.buffer.size() - w.used < AI_DATA_LARGEST_RECORD) flush(w);
  uint64_t written = 0;
  data.table.for_each(
      [&](PositionKey key, double value, uint8_t flag, int32_t depth, const MovesView& moves) {
        assert(w.buffer.size() - w.used >= AI_DATA_LARGEST_RECORD);
        write_record(w, key, value, flag, depth, moves);
        ++written;
        if (w.buffer.size() - w.used < AI_DATA_LARGEST_RECORD) flush(w);
      });
  flush(w);
  if (written != entries && w.error == 0) w.error = EBUSY;
}

// Writes the table to `fd` and closes it; returns the first error.
int write_and_close(const AiData& data, int fd, InterruptPoll interrupted, bool syncs) {
  ByteSink sink{ByteBuffer(FILE_BUFFER_BYTES), 0, fd, nullptr, interrupted, 0};
  sink.writes_back = syncs;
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

// The bytes a save of the table writes, so that a vector can be sized once.
uint64_t file_bytes(const TranspositionTable& table) {
  uint64_t bytes = AI_DATA_HEADER_BYTES;
  table.for_each([&](PositionKey, double, uint8_t, int32_t, const MovesView& moves) {
    bytes += record_bytes(static_cast<int32_t>(std::min<uint32_t>(moves.count, AI_DATA_MAX_MOVES)));
  });
  return bytes;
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
  out.reserve(out.size() + file_bytes(data.table));
  ByteSink sink{ByteBuffer(MEMORY_BUFFER_BYTES), 0, -1, &out, nullptr, 0};
  write_table(sink, data);
  return 0;
}

}  // namespace flipcore
