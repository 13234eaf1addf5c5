#include <algorithm>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mixed_entries.hpp"
#include "persist/ai_data.hpp"
#include "persist/format.hpp"
#include "persist/save_target.hpp"
#include "search/keys.hpp"

namespace flipcore {
namespace {

// A directory of the test's own, removed with what is left in it.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                          "/flipcore-test.XXXXXX";
    path = ::mkdtemp(&pattern[0]);
  }
  ~TempDir() {
    for (const std::string& name : names()) ::unlink((path + "/" + name).c_str());
    ::rmdir(path.c_str());
  }
  std::string at(const std::string& name) const { return path + "/" + name; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    DIR* d = ::opendir(path.c_str());
    while (const dirent* e = d ? ::readdir(d) : nullptr)
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    if (d) ::closedir(d);
    return out;
  }
};

std::vector<unsigned char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Entries of every shape (inline, spilled, wide depths), `count` of them.
void fill(TranspositionTable& table, uint64_t count) {
  std::vector<Move> long_list;
  for (int i = 0; i < 20; ++i) long_list.push_back({i % 8, i / 8});
  for (uint64_t k = 0; k < count; ++k) {
    const int32_t depth = k % 3 == 0 ? INT32_MAX - int32_t(k % 7) : int32_t(k % 9);
    table.put(k * 0x9E3779B97F4A7C15ULL, 0.5 * double(k), "ELU"[k % 3], depth,
              k % 4 ? long_list.data() : nullptr, k % 4 ? uint32_t(k % 21) : 0);
  }
}

using Entries = std::vector<std::tuple<PositionKey, double, uint8_t, int32_t, std::vector<Move>>>;

Entries entries_of(const TranspositionTable& table) {
  Entries out;
  table.for_each(
      [&out](PositionKey key, double value, uint8_t flag, int32_t depth, const MovesView& m) {
        std::vector<Move> moves;
        for (uint32_t i = 0; i < m.count; ++i) moves.push_back(m[i]);
        out.emplace_back(key, value, flag, depth, moves);
      });
  // The order of a visit is the layout's; the set of entries is what counts.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  return out;
}

TEST(AiDataBytes, MemoryAndFileGiveTheSameBytesAndLoadAlike) {
  AiData data;
  data.keys = keys_from_seed(5);
  fill(data.table, 3000);
  TempDir dir;
  ASSERT_EQ(write_ai_data(data, dir.at("ai.bin")), 0);
  std::vector<unsigned char> bytes;
  ASSERT_EQ(write_ai_data_to_bytes(data, bytes), 0);
  EXPECT_EQ(bytes, file_bytes(dir.at("ai.bin")));

  AiData from_file, from_memory;
  ASSERT_TRUE(load_ai_data(from_file, dir.at("ai.bin")));
  ASSERT_TRUE(load_ai_data_from_bytes(from_memory, bytes.data(), bytes.size()));
  for (const AiData* loaded : {&from_file, &from_memory}) {
    EXPECT_EQ(entries_of(loaded->table), entries_of(data.table));
    EXPECT_EQ(std::memcmp(&loaded->keys, &data.keys, sizeof data.keys), 0);
  }
  for (size_t cut : {size_t{0}, AI_DATA_HEADER_BYTES - 1, AI_DATA_HEADER_BYTES, bytes.size() - 1}) {
    AiData partial;
    EXPECT_FALSE(load_ai_data_from_bytes(partial, bytes.data(), cut)) << cut;
  }
}

// Records of zero to three moves, last in the bytes or followed by others: a
// short move list is copied two moves at a time where the bytes allow it, and
// only its own moves may count. Every cut inside the last record fails.
TEST(AiDataBytes, ShortMoveListsLoadWhereverTheyLie) {
  TempDir dir;
  for (const std::vector<uint32_t>& counts :
       {std::vector<uint32_t>{0}, {1}, {2}, {3}, {1, 2, 1}, {2, 0, 1}, {2, 1}, {0, 2}}) {
    AiData data;
    data.keys = keys_from_seed(5);
    const Move moves[3] = {{1, 2}, {7, 0}, {3, 6}};
    PositionKey key = 11;
    for (uint32_t n : counts) data.table.put(key++, -1.5, FLAG_LOWER, 4, moves, n);
    std::vector<unsigned char> bytes;
    ASSERT_EQ(write_ai_data_to_bytes(data, bytes), 0);
    ASSERT_EQ(write_ai_data(data, dir.at("short.bin")), 0);
    AiData from_memory, from_file;
    ASSERT_TRUE(load_ai_data_from_bytes(from_memory, bytes.data(), bytes.size()));
    ASSERT_TRUE(load_ai_data(from_file, dir.at("short.bin")));
    EXPECT_EQ(entries_of(from_memory.table), entries_of(data.table));
    EXPECT_EQ(entries_of(from_file.table), entries_of(data.table));
    const size_t last = AI_DATA_RECORD_BYTES + AI_DATA_MOVE_BYTES * counts.back();
    for (size_t cut = 1; cut <= last; ++cut) {
      AiData partial;
      EXPECT_FALSE(load_ai_data_from_bytes(partial, bytes.data(), bytes.size() - cut)) << cut;
    }
  }
}

// A file's records, duplicates among them, load as if put one after the other,
// from memory and from a file, into an empty table and into one that holds
// some of the keys and others: enough of them that the segments are sorted out
// on several threads, a key's records far apart in the file keep their order.
TEST(AiDataBytes, RecordsLoadAsIfPutInTheirOrder) {
  constexpr size_t SPACING = 30000;
  std::vector<KeyedEntry> stream = mixed_entries(4, 3 * SPACING + 100, 40000);
  for (size_t edge = 1; edge <= 3; ++edge) {
    const size_t at = edge * SPACING;
    stream[at - 1].key = stream[at].key = edge;  // a key of their own
    stream[at - 1].entry.value = double(edge);
    stream[at].entry.value = -double(edge);
  }
  KeySet keys = keys_from_seed(12);
  std::vector<unsigned char> bytes(AI_DATA_HEADER_BYTES);
  encode_header(bytes.data(), keys, static_cast<uint32_t>(stream.size()));
  TranspositionTable expected;
  for (const KeyedEntry& e : stream) {
    expected.put(e.key, e.entry);
    const RecordHead head{e.key, e.entry.value, e.entry.flag, e.entry.depth,
                          static_cast<int32_t>(e.entry.moves.size())};
    const size_t start = bytes.size();
    bytes.resize(start + record_bytes(head.move_count));
    encode_record_head(bytes.data() + start, head);
    for (size_t m = 0; m < e.entry.moves.size(); ++m)
      encode_move(bytes.data() + start + AI_DATA_RECORD_BYTES + AI_DATA_MOVE_BYTES * m,
                  e.entry.moves[m]);
  }
  TempDir dir;
  {
    std::ofstream out(dir.at("ai.bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  AiData from_file, from_memory;
  ASSERT_TRUE(load_ai_data(from_file, dir.at("ai.bin")));
  ASSERT_TRUE(load_ai_data_from_bytes(from_memory, bytes.data(), bytes.size()));
  for (const AiData* loaded : {&from_file, &from_memory}) {
    EXPECT_EQ(loaded->table.size(), expected.size());
    EXPECT_EQ(contents_of(loaded->table), contents_of(expected));
    for (size_t edge = 1; edge <= 3; ++edge)
      EXPECT_EQ(loaded->table.lookup(edge)->value, -double(edge));
  }
  // Over entries already there: half of them under the file's keys.
  AiData over;
  TranspositionTable over_expected;
  for (const KeyedEntry& e : mixed_entries(5, 20000, 80000)) {
    over.table.put(e.key, e.entry);
    over_expected.put(e.key, e.entry);
  }
  for (const KeyedEntry& e : stream) over_expected.put(e.key, e.entry);
  ASSERT_TRUE(load_ai_data(over, dir.at("ai.bin")));
  EXPECT_EQ(contents_of(over.table), contents_of(over_expected));
}

// A file of one entry in each segment, and one of no entries at all, into an
// empty table and over entries: every segment takes its entry alone.
TEST(AiDataBytes, OneEntryInEachSegment) {
  AiData source;
  source.keys = keys_from_seed(21);
  const IndexKey& index_key = process_index_key();
  for (uint64_t segment = 0; segment < TranspositionTable::SEGMENTS; ++segment) {
    const PositionKey key =
        index_unhash(segment << 56 | (segment * 0x9E3779B97F4A7C15ULL >> 8), index_key);
    const Move move{int32_t(segment % 8), int32_t(segment / 8 % 8)};
    source.table.put(key, double(segment), segment % 5 ? 'E' : 'Z', int32_t(segment), &move, 1);
  }
  std::vector<unsigned char> full, none;
  ASSERT_EQ(write_ai_data_to_bytes(source, full), 0);
  AiData keys_only;
  keys_only.keys = source.keys;
  ASSERT_EQ(write_ai_data_to_bytes(keys_only, none), 0);
  for (bool over : {false, true}) {
    AiData loaded;
    if (over) loaded.table.put(12345, 1.0, 'E', 1, nullptr, 0);
    ASSERT_TRUE(load_ai_data_from_bytes(loaded, none.data(), none.size()));
    EXPECT_EQ(loaded.keys.k1, source.keys.k1);
    EXPECT_EQ(loaded.table.size(), over ? 1u : 0u);
    ASSERT_TRUE(load_ai_data_from_bytes(loaded, full.data(), full.size()));
    EXPECT_EQ(loaded.table.size(), TranspositionTable::SEGMENTS + over);
    TranspositionTable expected;
    if (over) expected.put(12345, 1.0, 'E', 1, nullptr, 0);
    source.table.for_each(
        [&](PositionKey key, double value, uint8_t flag, int32_t depth, const MovesView& moves) {
          const Move move = moves[0];
          expected.put(key, value, flag, depth, &move, 1);
        });
    EXPECT_EQ(contents_of(loaded.table), contents_of(expected));
  }
}

// The byte-by-byte codec (what a big-endian host runs) agrees with the plain
// copies and with the file's byte order; a square's move pair is its (col, row).
TEST(AiDataLayout, ByteByByteCodecAgreesWithTheCopies) {
  unsigned char a[8], b[8];
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{0x0123456789ABCDEF}, ~uint64_t{0}}) {
    store_le(a, v);
    store_le_bytes(b, v);
    EXPECT_EQ(std::memcmp(a, b, 8), 0);
    EXPECT_EQ(load_le_bytes<uint64_t>(a), v);
    EXPECT_EQ(load_le<uint64_t>(b), v);
  }
  for (int32_t v : {0, -1, -2, 64, INT32_MIN, INT32_MAX}) {
    store_le_bytes(b, v);
    EXPECT_EQ(load_le<int32_t>(b), v);
    EXPECT_EQ(load_le_bytes<int32_t>(b), v);
  }
  store_le_bytes(b, int32_t{-2});
  EXPECT_EQ(std::vector<unsigned char>(b, b + 4),
            (std::vector<unsigned char>{0xFE, 0xFF, 0xFF, 0xFF}));
  const uint64_t nan_bits = 0x7FF0000000000123ULL;  // a signalling NaN with a payload
  double nan;
  std::memcpy(&nan, &nan_bits, 8);
  store_le_bytes(b, nan);
  EXPECT_EQ(load_le<uint64_t>(b), nan_bits);
  for (int q = 0; q < SQUARES; ++q) {
    encode_square(a, static_cast<uint8_t>(q));
    store_le_bytes(b, int32_t{col_of(q)});
    store_le_bytes(b + 4, int32_t{row_of(q)});
    EXPECT_EQ(std::memcmp(a, b, 8), 0) << q;
    Move m;
    decode_moves(a, 1, &m);
    EXPECT_EQ(m, (Move{col_of(q), row_of(q)})) << q;
  }
}

// A file that cannot be loaded leaves fresh keys and an empty table, whatever it
// had read by then and whatever the table held before.
TEST(AiDataInit, AFailedLoadStartsAfresh) {
  AiData saved;
  saved.keys = keys_from_seed(9);
  fill(saved.table, 100);
  std::vector<unsigned char> bytes;
  ASSERT_EQ(write_ai_data_to_bytes(saved, bytes), 0);
  TempDir dir;
  const std::string cut = dir.at("cut.bin");
  {
    std::ofstream out(cut, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size() - 3));
  }
  for (const std::string& path : {cut, dir.at("missing.bin")}) {
    AiData data;
    data.keys = keys_from_seed(10);
    const KeySet before = data.keys;
    data.table.put(1, 1.0, 'E', 1, nullptr, 0);
    init_ai_data(data, path);
    EXPECT_EQ(data.table.size(), 0u) << path;
    EXPECT_NE(std::memcmp(&data.keys, &before, sizeof before), 0) << path;
    EXPECT_NE(std::memcmp(&data.keys, &saved.keys, sizeof before), 0) << path;
  }
}

// A poll that answers true from its `n`th call on.
int polls_left = 0;
bool interrupt_after_countdown() { return --polls_left < 0; }

TEST(AiDataInterrupted, LoadKeepsWhatItReadAndThrows) {
  AiData data;
  data.keys = keys_from_seed(6);
  fill(data.table, 60000);  // several megabytes
  TempDir dir;
  ASSERT_EQ(write_ai_data(data, dir.at("ai.bin")), 0);

  AiData loaded;
  loaded.keys = keys_from_seed(7);
  loaded.table.put(1, 1.0, 'E', 1, nullptr, 0);
  polls_left = 2;
  EXPECT_THROW(init_ai_data(loaded, dir.at("ai.bin"), &interrupt_after_countdown),
               TransferInterrupted);
  EXPECT_EQ(loaded.keys.k1, data.keys.k1) << "the file's keys stay";
  EXPECT_TRUE(loaded.table.lookup(1)) << "nothing is emptied";
  EXPECT_GT(loaded.table.size(), 1000u);
  EXPECT_LT(loaded.table.size(), data.table.size());
}

TEST(AiDataInterrupted, SaveRemovesItsTemporaryAndKeepsTheOldFile) {
  AiData data;
  fill(data.table, 60000);
  TempDir dir;
  const std::string target = dir.at("ai.bin");
  {
    std::ofstream(target) << "the old contents";
  }
  const std::vector<unsigned char> old = file_bytes(target);
  polls_left = 2;
  EXPECT_THROW(write_ai_data(data, target, &interrupt_after_countdown), TransferInterrupted);
  EXPECT_EQ(file_bytes(target), old);
  EXPECT_EQ(dir.names(), std::set<std::string>{"ai.bin"});
}

// The apparent size of a sparse file backs no reservation: a count that its
// holes (read as zero records) could hold costs what the entries cost.
TEST(AiDataReservation, FollowsTheRecordsNotTheApparentSize) {
  AiData empty;
  empty.keys = keys_from_seed(8);
  std::vector<unsigned char> header;
  ASSERT_EQ(write_ai_data_to_bytes(empty, header), 0);
  TempDir dir;
  const std::string path = dir.at("sparse.bin");
  const uint64_t records = (uint64_t{64} << 20) / AI_DATA_RECORD_BYTES;
  const uint32_t count = static_cast<uint32_t>(records);
  std::memcpy(&header[AI_DATA_COUNT_OFFSET], &count, 4);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
  }
  ASSERT_EQ(::truncate(path.c_str(), off_t(AI_DATA_HEADER_BYTES + records * AI_DATA_RECORD_BYTES)),
            0);
  AiData data;
  ASSERT_TRUE(load_ai_data(data, path));
  EXPECT_EQ(data.table.size(), 1u) << "every zero record has key 0";
  EXPECT_LT(data.table.memory_bytes(), uint64_t{4} << 20);
}

// A link that changes between its lstat and its readlink is read whole: the
// target found is always one of the link's real targets, never a cut one.
TEST(SaveTarget, AChangingLinkIsNeverCut) {
  TempDir dir;
  const std::string link = dir.at("link");
  const std::string short_target = "b";
  const std::string long_target = "a" + std::string(300, 'x');
  ASSERT_EQ(::symlink(short_target.c_str(), link.c_str()), 0);
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (int i = 0; !done; ++i) {
      const std::string next = dir.at("next");
      ::symlink(i % 2 ? short_target.c_str() : long_target.c_str(), next.c_str());
      ::rename(next.c_str(), link.c_str());
    }
  });
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {
    std::string target;
    ASSERT_EQ(final_target(link, target), 0);
    seen.insert(target);
  }
  done = true;
  flipper.join();
  seen.erase(dir.at(short_target));
  seen.erase(dir.at(long_target));
  EXPECT_TRUE(seen.empty()) << *seen.begin();
}

}  // namespace
}  // namespace flipcore
