// Fuzzes the AI data reader with arbitrary bytes as the file.
//
// For every input:
// - loading never crashes, and what it allocates stays in proportion to the
//   file's bytes, so a large entry or move count with nothing behind it reserves
//   nothing (the run also sets -malloc_limit_mb, which catches one big request);
//   records that replace one another leave no memory behind;
// - after a failed load, what init does (fresh keys, clear) leaves an empty table,
//   also when the table held entries before;
// - after a successful load into an empty table, a save writes back the header
//   (but for the unchecked sixth byte, which is always written as zero) and, for
//   every key, the last record that the file holds under it.
//
// The input lives in a memfd, reached by path through /proc/self/fd, so that no
// file is written per input; the saved file goes to a private directory in
// /dev/shm (or /tmp).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "persist/ai_data.hpp"
#include "persist/format.hpp"
#include "search/table.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_ai_data: %s\n", what);
  std::abort();
}

int input_fd = -1;
std::string input_path;
std::string output_path;
std::string output_directory;

void put_input(const uint8_t* data, size_t size) {
  if (::ftruncate(input_fd, 0) != 0) fail("cannot truncate the memfd");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(input_fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) fail("cannot write the memfd");
    done += static_cast<size_t>(n);
  }
}

Bytes read_file(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail("the saved file cannot be opened");
  unsigned char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return out;
}

uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t le64(const unsigned char* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

// The records of a file that loaded, as key -> the bytes of the last record under
// that key. Read straight from the byte layout, independently of the engine.
std::map<uint64_t, Bytes> records_by_key(const unsigned char* data, size_t size, size_t& distinct) {
  std::map<uint64_t, Bytes> records;
  const uint32_t count = le32(data + flipcore::AI_DATA_HEADER_BYTES - 4);
  size_t at = flipcore::AI_DATA_HEADER_BYTES;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < flipcore::AI_DATA_RECORD_BYTES) fail("a load succeeded on a short record");
    const int32_t moves = static_cast<int32_t>(le32(data + at + 21));
    if (moves < 0 || moves > flipcore::AI_DATA_MAX_MOVES) fail("a load succeeded on a bad move count");
    const size_t length = flipcore::AI_DATA_RECORD_BYTES + flipcore::AI_DATA_MOVE_BYTES * size_t(moves);
    if (size - at < length) fail("a load succeeded on a short move list");
    records[le64(data + at)] = Bytes(data + at, data + at + length);
    at += length;
  }
  distinct = records.size();
  return records;
}

void check_round_trip(const uint8_t* data, size_t size, const flipcore::TranspositionTable& table) {
  size_t distinct = 0;
  const std::map<uint64_t, Bytes> expected = records_by_key(data, size, distinct);
  if (flipcore::size(table) != distinct) fail("the table's size is not the number of distinct keys");
  if (flipcore::write_ai_data(table, output_path) != 0) fail("the save failed");
  const Bytes saved = read_file(output_path);
  if (saved.size() < flipcore::AI_DATA_HEADER_BYTES) fail("the saved file is shorter than a header");

  Bytes header(data, data + flipcore::AI_DATA_HEADER_BYTES - 4);
  header[5] = 0;
  if (!std::equal(header.begin(), header.end(), saved.begin())) fail("the saved header differs");
  if (le32(saved.data() + flipcore::AI_DATA_HEADER_BYTES - 4) != distinct)
    fail("the saved entry count differs");

  std::map<uint64_t, Bytes> written;
  size_t at = flipcore::AI_DATA_HEADER_BYTES;
  for (size_t i = 0; i < distinct; ++i) {
    if (saved.size() - at < flipcore::AI_DATA_RECORD_BYTES) fail("the saved file ends inside a record");
    const size_t length =
        flipcore::AI_DATA_RECORD_BYTES + flipcore::AI_DATA_MOVE_BYTES * size_t(le32(&saved[at + 21]));
    if (saved.size() - at < length) fail("the saved file ends inside a move list");
    if (!written.emplace(le64(&saved[at]), Bytes(&saved[at], &saved[at] + length)).second)
      fail("the saved file holds a key twice");
    at += length;
  }
  if (at != saved.size()) fail("the saved file has bytes after its last record");
  if (written != expected) fail("the saved records differ from the loaded ones");
}

// What the table holds must be backed by the file: a record costs at most a
// table record, an index slot or two and a spill (with its share of the spill
// list's growth), well under 16 bytes of memory per byte of file; the constant
// covers the first chunk of records and the smallest index.
void check_memory_is_backed(const flipcore::TranspositionTable& table, size_t size) {
  const uint64_t allowed = (uint64_t{4} << 20) + 16 * uint64_t{size};
  if (flipcore::memory_bytes(table) > allowed) fail("the table holds more memory than the file backs");
}

// An entry keeps its moves in its record or in one spill of its own, so there are
// never more spills than entries, however often records under one key replaced
// each other; more would be memory that nothing refers to.
void check_no_stray_spills(const flipcore::TranspositionTable& table) {
  if (table.spills.size() > flipcore::size(table)) fail("the table holds more spills than entries");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  input_fd = ::memfd_create("fuzz_ai_data", MFD_CLOEXEC);
  if (input_fd < 0) fail("memfd_create failed");
  input_path = "/proc/self/fd/" + std::to_string(input_fd);
  // A memory file system where there is one: every save ends in an fsync.
  char in_memory[] = "/dev/shm/fuzz_ai_data.XXXXXX";
  char on_disk[] = "/tmp/fuzz_ai_data.XXXXXX";
  char* directory = ::mkdtemp(in_memory);
  if (!directory) directory = ::mkdtemp(on_disk);
  if (!directory) fail("mkdtemp failed");
  output_path = std::string(directory) + "/saved.ai";
  output_directory = directory;
  std::atexit([] {
    ::unlink(output_path.c_str());
    ::rmdir(output_directory.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  put_input(data, size);

  flipcore::TranspositionTable table;
  const bool loaded = flipcore::load_ai_data(table, input_path);
  check_memory_is_backed(table, size);
  check_no_stray_spills(table);
  if (loaded) {
    check_round_trip(data, size, table);
    return 0;
  }

  // The fallback must also drop entries the table held before the call.
  flipcore::TranspositionTable held;
  const flipcore::Move move{2, 3};
  flipcore::put(held, 42, 0.5, flipcore::FLAG_EXACT, 3, &move, 1);
  flipcore::put(held, 43, 0.5, flipcore::FLAG_LOWER, 40000, nullptr, 0);  // a spilled entry
  flipcore::init_ai_data(held, input_path);
  if (flipcore::size(held) != 0) fail("a failed load left entries behind");
  bool visited = false;
  flipcore::for_each(held, [&visited](auto&&...) { visited = true; });
  if (visited || flipcore::lookup(held, 42)) fail("a failed load left entries behind");
  return 0;
}
