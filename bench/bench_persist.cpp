// The AI data file's save and init rates, and what of them the file layout
// costs apart from the table: the same file parsed into a sink that keeps
// nothing, and the same table encoded into a buffer that goes nowhere. The
// rates are set against the page cache's read of the same file and a memcpy of
// its bytes, as ratios. A file saved by another process comes in no particular
// order of this process's hashes (the index key is drawn per process): the
// init of such a file, saved here by a table under another index key, is the
// one a program sees at its start.
//
// Usage: flipcore_bench_persist [ENTRIES] [ROUNDS] [DIR]
//        (4000000 entries, 3 rounds, the file in /tmp; a DIR on tmpfs shows the
//        save without the disk's part, the wait for the file to reach the disk)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "persist/ai_data.hpp"
#include "persist/read_records.hpp"
#include "search/table_batch.hpp"
#include "search/keys.hpp"

using namespace flipcore;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A table like the ones searches make: random keys, one or two moves each.
void fill(AiData& data, uint64_t entries) {
  std::mt19937_64 rng(1);
  for (uint64_t i = 0; i < entries; ++i) {
    const Move moves[2] = {{int32_t(rng() % 8), int32_t(rng() % 8)},
                           {int32_t(rng() % 8), int32_t(rng() % 8)}};
    data.table.put(rng(), double(rng() % 1000) / 8.0, "ELU"[rng() % 3], 1 + int32_t(rng() % 6),
                   moves, 1 + uint32_t(rng() % 2));
  }
}

// The reader's parse of the whole file, into a sink that keeps nothing.
bool parse_alone(const std::vector<unsigned char>& bytes, uint64_t& checksum) {
  ByteSource r = memory_source(bytes.data(), bytes.size());
  KeySet keys;
  uint32_t entries;
  if (!read_header(r, keys, entries)) return false;
  RecordHead head;
  Move moves[AI_DATA_MAX_MOVES];
  for (uint32_t i = 0; i < entries; ++i) {
    if (!read_record(r, head, moves)) return false;
    checksum += head.key ^ uint64_t(head.depth) ^ uint64_t(moves[0].col);
  }
  return true;
}

// The records of the file decoded ahead, then put into a table alone.
struct Decoded {
  RecordHead head;
  Move moves[2];
};

std::vector<Decoded> decode_all(const std::vector<unsigned char>& bytes) {
  std::vector<Decoded> out;
  ByteSource r = memory_source(bytes.data(), bytes.size());
  KeySet keys;
  uint32_t entries;
  if (!read_header(r, keys, entries)) return out;
  Move moves[AI_DATA_MAX_MOVES];
  Decoded d;
  while (read_record(r, d.head, moves)) {
    std::copy(moves, moves + std::min<int32_t>(d.head.move_count, 2), d.moves);
    out.push_back(d);
  }
  return out;
}

// What the file system alone takes for the same bytes: written in the writer's
// block size to a new file, synced, and renamed over the old one.
void write_bytes_alone(const std::vector<unsigned char>& bytes, const std::string& path) {
  const std::string temporary = path + ".alone";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, std::min<size_t>(bytes.size() - at, 1 << 20));
    if (n <= 0) break;
    at += size_t(n);
  }
  ::fsync(fd);
  ::close(fd);
  std::rename(temporary.c_str(), path.c_str());
}

// The page cache's part: the file read through one buffer of the loader's size.
uint64_t read_alone(const std::string& path) {
  std::vector<unsigned char> buffer(size_t{1} << 20);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += uint64_t(n);
  ::close(fd);
  return total;
}

// The best time of `rounds` runs: each run's own, or what it returns when it
// times only a part of itself.
template <typename Work>
double best_of(int rounds, Work&& work) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    double s;
    if constexpr (std::is_same_v<decltype(work()), double>) {
      s = work();
    } else {
      work();
      s = seconds_since(start);
    }
    if (s < best) best = s;
  }
  return best;
}

// A figure of /proc/self/status in MB (VmRSS, VmHWM), or -1 where there is none.
double status_mb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  double mb = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, length) == 0 && line[length] == ':')
      mb = std::strtod(line + length + 1, nullptr) / 1024.0;
  std::fclose(f);
  return mb;
}

// How far the resident set rises above where it started while `work` runs:
// the peak is reset first (clear_refs), where the kernel lets it be.
template <typename Work>
double peak_growth(Work&& work) {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  const double before = status_mb("VmRSS");
  work();
  return status_mb("VmHWM") - before;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  AiData data;
  data.keys = keys_from_seed(12345);
  fill(data, entries);

  std::string path = std::string(argc > 3 ? argv[3] : "/tmp") + "/flipcore-bench-persist-XXXXXX";
  ::close(mkstemp(path.data()));
  std::vector<unsigned char> bytes;
  write_ai_data_to_bytes(data, bytes);
  const double mb = double(bytes.size()) / 1e6;

  const double save = best_of(rounds, [&] {
    if (write_ai_data(data, path) != 0) std::printf("save failed\n");
  });
  const double encode = best_of(rounds, [&] {
    bytes.clear();
    write_ai_data_to_bytes(data, bytes);
  });
  const double floor = best_of(rounds, [&] { write_bytes_alone(bytes, path); });
  bool lost = false;
  // The init alone: the table is emptied after the clock stops (a program's
  // first init has no table to give back).
  const double init = best_of(rounds, [&] {
    AiData loaded;
    const auto start = std::chrono::steady_clock::now();
    init_ai_data(loaded, path);
    const double s = seconds_since(start);
    lost |= loaded.table.size() != entries;
    return s;
  });
  double table_mb = 0;
  const double init_peak = peak_growth([&] {
    AiData loaded;
    init_ai_data(loaded, path);
    table_mb = double(loaded.table.memory_bytes()) / 1e6;
  });
  const double read = best_of(rounds, [&] { lost |= read_alone(path) != bytes.size(); });
  std::vector<unsigned char> copy(bytes.size());
  const double copying = best_of(rounds, [&] {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    asm volatile("" : : "r"(copy.data()) : "memory");
  });
  copy = std::vector<unsigned char>();
  // The same entries saved in another index key's order, as another process
  // saves them.
  std::string foreign_path = path + ".foreign";
  double foreign_init = 0;
  {
    AiData foreign{data.keys,
                   TranspositionTable(IndexKey{0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL})};
    data.table.for_each(
        [&](PositionKey key, double value, uint8_t flag, int32_t depth, const MovesView& m) {
          Move moves[4];
          for (uint32_t i = 0; i < m.count && i < 4; ++i) moves[i] = m[i];
          foreign.table.put(key, value, flag, depth, moves, m.count);
        });
    if (write_ai_data(foreign, foreign_path) != 0) std::printf("save failed\n");
  }
  foreign_init = best_of(rounds, [&] {
    AiData loaded;
    const auto start = std::chrono::steady_clock::now();
    init_ai_data(loaded, foreign_path);
    const double s = seconds_since(start);
    lost |= loaded.table.size() != entries;
    return s;
  });
  const double foreign_peak = peak_growth([&] {
    AiData loaded;
    init_ai_data(loaded, foreign_path);
  });
  std::remove(foreign_path.c_str());
  const double decode = best_of(rounds, [&] {
    AiData loaded;
    const auto start = std::chrono::steady_clock::now();
    lost |= !load_ai_data_from_bytes(loaded, bytes.data(), bytes.size());
    return seconds_since(start);
  });
  std::remove(path.c_str());
  uint64_t checksum = 0;
  const double parse = best_of(rounds, [&] { lost |= !parse_alone(bytes, checksum); });
  const std::vector<Decoded> decoded = decode_all(bytes);
  // The decoded records into a fresh table, one put each or a batch at a time.
  const auto put_each = [](const std::vector<Decoded>& records, bool reserved) {
    AiData loaded;
    if (reserved) loaded.table.reserve(records.size());
    for (const Decoded& d : records)
      loaded.table.put(d.head.key, d.head.value, d.head.flag, d.head.depth, d.moves,
                       uint32_t(d.head.move_count));
  };
  const auto put_batched = [](const std::vector<Decoded>& records, bool reserved,
                              unsigned threads) {
    AiData loaded;
    if (reserved) loaded.table.reserve(records.size());
    TableBatch batch(loaded.table);
    batch.set_threads(threads);
    batch.expect(records.size());
    for (const Decoded& d : records)
      batch.add(d.head.key, d.head.value, d.head.flag, d.head.depth, d.moves,
                uint32_t(d.head.move_count));
    loaded.table.put_batch(batch);
  };
  const double puts = best_of(rounds, [&] { put_each(decoded, false); });
  const double puts_reserved = best_of(rounds, [&] { put_each(decoded, true); });
  const double batched = best_of(rounds, [&] { put_batched(decoded, false, 0); });
  const double batched_alone = best_of(rounds, [&] { put_batched(decoded, false, 1); });
  // Over a table that holds as many other entries: every segment merged.
  const double batched_over = best_of(rounds, [&] {
    AiData loaded;
    for (const Decoded& d : decoded)
      loaded.table.put(~d.head.key, d.head.value, d.head.flag, d.head.depth, d.moves,
                       uint32_t(d.head.move_count));
    const auto start = std::chrono::steady_clock::now();
    TableBatch batch(loaded.table);
    for (const Decoded& d : decoded)
      batch.add(d.head.key, d.head.value, d.head.flag, d.head.depth, d.moves,
                uint32_t(d.head.move_count));
    loaded.table.put_batch(batch);
    return seconds_since(start);
  });
  // The same records in random order (a file not written by this table, say):
  // one put after another misses the cache each time; a batch is sorted first.
  std::vector<Decoded> shuffled = decoded;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(2));
  const double shuffled_puts = best_of(rounds, [&] { put_each(shuffled, true); });
  const double shuffled_batched = best_of(rounds, [&] { put_batched(shuffled, true, 0); });
  shuffled = std::vector<Decoded>();
  // Without the disk's part: tmpfs, where a sync costs nothing. Only a file the
  // bench made itself there, removed after.
  double shm_save = 0;
  std::string shm_path = "/dev/shm/flipcore-bench-persist-XXXXXX";
  if (::access("/dev/shm", W_OK) == 0) {
    const int fd = mkstemp(shm_path.data());
    if (fd >= 0) {
      ::close(fd);
      shm_save = best_of(rounds, [&] {
        if (write_ai_data(data, shm_path) != 0) std::printf("save to /dev/shm failed\n");
      });
      std::remove(shm_path.c_str());
    }
  }
  std::vector<unsigned char> window(size_t{1} << 20);
  const double encodes = best_of(rounds, [&] {
    size_t used = 0;
    data.table.for_each(
        [&](PositionKey key, double value, uint8_t flag, int32_t depth, const MovesView& m) {
          if (window.size() - used < AI_DATA_LARGEST_RECORD) used = 0;
          unsigned char* p = window.data() + used;
          encode_record_head(p, RecordHead{key, value, flag, depth, int32_t(m.count)});
          p += AI_DATA_RECORD_BYTES;
          if (m.count <= 2) {
            encode_square(p, m.squares[0]);
            encode_square(p + 8, m.squares[1]);
            p += AI_DATA_MOVE_BYTES * m.count;
          } else {
            for (uint32_t i = 0; i < m.count; ++i, p += AI_DATA_MOVE_BYTES)
              encode_square(p, m.squares[i]);
          }
          used = size_t(p - window.data());
        });
    checksum += window[used / 2];
  });
  const double visits = best_of(rounds, [&] {
    data.table.for_each([&](PositionKey key, double, uint8_t, int32_t depth, const MovesView& m) {
      checksum += key ^ uint64_t(depth) ^ m.count;
    });
  });

  std::printf("AI data file: %llu entries, %.1f MB, best of %d, in %s\n",
              (unsigned long long)entries, mb, rounds, argc > 3 ? argv[3] : "/tmp");
  std::printf("  save  %6.0f MB/s (%.3f s)   to bytes in memory   %6.0f MB/s (%.3f s)\n", mb / save,
              save, mb / encode, encode);
  std::printf("  init  %6.0f MB/s (%.3f s)   from bytes in memory %6.0f MB/s (%.3f s)%s\n",
              mb / init, init, mb / decode, decode, lost ? "  LOAD LOST ENTRIES" : "");
  std::printf("  the file system's part: the same bytes written, synced and renamed %.3f s\n",
              floor);
  std::printf("  init of the file saved in another process's order %6.0f MB/s (%.3f s)\n",
              mb / foreign_init, foreign_init);
  std::printf("  page-cache read of the file %6.0f MB/s (%.3f s), memcpy of its bytes %6.0f MB/s\n",
              mb / read, read, mb / copying);
  std::printf(
      "  against the read: save %.2f, init %.2f, init in another's order %.2f;"
      " against memcpy: %.2f, %.2f, %.2f\n",
      read / save, read / init, read / foreign_init, copying / save, copying / init,
      copying / foreign_init);
  std::printf(
      "  the layout's part: parse alone %6.0f MB/s (%.3f s), encode alone %6.0f MB/s (%.3f s)\n",
      mb / parse, parse, mb / encodes, encodes);
  std::printf(
      "  the table's part:  put of the decoded records %.3f s (%.3f s reserved ahead),"
      " for_each %.3f s%s\n",
      puts, puts_reserved, visits, checksum == 42 ? " " : "");
  std::printf(
      "  the table's part:  put_batch of the decoded records %.3f s (%.3f s on one thread),"
      " over as many other entries %.3f s\n",
      batched, batched_alone, batched_over);
  std::printf("  the same records shuffled, reserved ahead: put %.3f s, put_batch %.3f s\n",
              shuffled_puts, shuffled_batched);
  std::printf(
      "  peak memory growth: init %.1f MB, init in another's order %.1f MB, table after %.1f MB\n",
      init_peak, foreign_peak, table_mb);
  if (shm_save > 0)
    std::printf("  save to /dev/shm (no disk) %6.0f MB/s (%.3f s)\n", mb / shm_save, shm_save);
  return 0;
}
