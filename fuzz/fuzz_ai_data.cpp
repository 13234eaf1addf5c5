// Fuzzes the AI data reader with arbitrary bytes as the file.
//
// For every input:
// - loading never crashes, and what it allocates stays in proportion to the
//   file's bytes, so a large entry or move count with nothing behind it reserves
//   nothing (the run also sets -malloc_limit_mb, which catches one big request);
//   records that replace one another leave no memory behind;
// - after a failed load, emptying the table (what init does after drawing fresh
//   keys) leaves nothing behind, also when the table held entries before;
// - after a successful load into an empty table, a save writes back the header
//   (but for the unchecked sixth byte, which is always written as zero) and, for
//   every key, the last record that the file holds under it.
//
// Everything runs in memory: the reader parses the input where it lies and the
// writer fills a byte vector, through the same parser and serializer that files
// go through. The tables are reused from input to input (emptying keeps their
// small segments), so that an input costs what its records cost.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// The records of a file that loaded, as key -> the bytes of the last record under
// that key. Read by the layout's field offsets alone, apart from the reader.
std::map<uint64_t, Bytes> records_by_key(const unsigned char* data, size_t size, size_t& distinct) {
  std::map<uint64_t, Bytes> records;
  const uint32_t count = flipcore::header_count(data);
  size_t at = flipcore::AI_DATA_HEADER_BYTES;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - at < flipcore::AI_DATA_RECORD_BYTES) fail("a load succeeded on a short record");
    const int32_t moves = flipcore::record_move_count(data + at);
    if (!flipcore::move_count_valid(moves)) fail("a load succeeded on a bad move count");
    const size_t length = flipcore::record_bytes(moves);
    if (size - at < length) fail("a load succeeded on a short move list");
    records[flipcore::record_key(data + at)] = Bytes(data + at, data + at + length);
    at += length;
  }
  distinct = records.size();
  return records;
}

void check_round_trip(const uint8_t* data, size_t size, const flipcore::AiData& loaded) {
  const flipcore::TranspositionTable& table = loaded.table;
  size_t distinct = 0;
  const std::map<uint64_t, Bytes> expected = records_by_key(data, size, distinct);
  if (table.size() != distinct) fail("the table's size is not the number of distinct keys");
  static Bytes saved;
  saved.clear();
  if (flipcore::write_ai_data_to_bytes(loaded, saved) != 0) fail("the save failed");
  if (saved.size() < flipcore::AI_DATA_HEADER_BYTES)
    fail("the saved file is shorter than a header");

  Bytes header(data, data + flipcore::AI_DATA_COUNT_OFFSET);
  header[sizeof flipcore::AI_DATA_MAGIC] = 0;  // the terminator is written as zero
  if (!std::equal(header.begin(), header.end(), saved.begin())) fail("the saved header differs");
  if (flipcore::header_count(saved.data()) != distinct) fail("the saved entry count differs");

  std::map<uint64_t, Bytes> written;
  size_t at = flipcore::AI_DATA_HEADER_BYTES;
  for (size_t i = 0; i < distinct; ++i) {
    if (saved.size() - at < flipcore::AI_DATA_RECORD_BYTES)
      fail("the saved file ends inside a record");
    const int32_t moves = flipcore::record_move_count(&saved[at]);
    if (!flipcore::move_count_valid(moves)) fail("the saved file holds a bad move count");
    const size_t length = flipcore::record_bytes(moves);
    if (saved.size() - at < length) fail("the saved file ends inside a move list");
    const uint64_t key = flipcore::record_key(&saved[at]);
    if (!written.emplace(key, Bytes(&saved[at], &saved[at] + length)).second)
      fail("the saved file holds a key twice");
    at += length;
  }
  if (at != saved.size()) fail("the saved file has bytes after its last record");
  if (written != expected) fail("the saved records differ from the loaded ones");
}

// What the table holds must be backed by the file: a record costs at most a slot
// or two and a spill (with its share of the spill list's growth), well under 16
// bytes of memory per byte of file; the constant covers the segments' smallest
// sizes.
void check_memory_is_backed(const flipcore::TranspositionTable& table, size_t size) {
  const uint64_t allowed = (uint64_t{4} << 20) + 16 * uint64_t{size};
  if (table.memory_bytes() > allowed) fail("the table holds more memory than the file backs");
}

// An entry keeps its moves in its record or in one spill of its own, so there are
// never more spills than entries, however often records under one key replaced
// each other; more would be memory that nothing refers to.
void check_no_stray_spills(const flipcore::TranspositionTable& table) {
  if (table.stats().spill_capacity > table.size()) fail("the table holds more spills than entries");
}

flipcore::AiData loaded_data;
flipcore::AiData held_data;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flipcore::AiData& loaded_into = loaded_data;
  flipcore::TranspositionTable& table = loaded_into.table;
  table.clear();
  const bool loaded = flipcore::load_ai_data_from_bytes(loaded_into, data, size);
  check_memory_is_backed(table, size);
  check_no_stray_spills(table);
  if (loaded) {
    check_round_trip(data, size, loaded_into);
    return 0;
  }

  // Emptying after a failed load must also drop entries the table held before.
  flipcore::TranspositionTable& held = held_data.table;
  held.clear();
  const flipcore::Move move{2, 3};
  const flipcore::Move off_board{9, -1};
  held.put(42, 0.5, flipcore::FLAG_EXACT, 3, &move, 1);
  held.put(43, 0.5, flipcore::FLAG_LOWER, 40000, nullptr, 0);  // a wide depth
  held.put(44, 0.5, flipcore::FLAG_UPPER, 3, &off_board, 1);   // a spill
  if (flipcore::load_ai_data_from_bytes(held_data, data, size))
    fail("a load failed once and not twice");
  held.clear();
  if (held.size() != 0) fail("emptying left entries behind");
  bool visited = false;
  held.for_each([&visited](auto&&...) { visited = true; });
  if (visited || held.lookup(42) || held.lookup(44)) fail("emptying left entries behind");
  return 0;
}
