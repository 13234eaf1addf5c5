// Merging files with the same keys, in three steps that each touch memory in
// order or in cache:
//  1. stream every file and append each record's (key, place, depth) to one
//     of many partitions chosen by the key's hash; within a partition the
//     records stay in file order, which the merge rule depends on;
//  2. for each partition, pick every key's winner in a small in-cache index
//     and set the winner's bit in a bitmap per file (one bit per record);
//  3. stream the files again and copy the records whose bit is set.
// Memory: 24 bytes per record read and one bit per record, never the records.
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <new>

#include "aidata/merge_index.hpp"
#include "aidata/operations.hpp"
#include "aidata/output_file.hpp"
#include "aidata/tool_error.hpp"

namespace flipcore::aidata {
namespace {

const unsigned char HEADER_PLACEHOLDER[AI_DATA_HEADER_BYTES] = {};
constexpr uint64_t KEYS_PER_PARTITION = 65536;  // an index of 4 MB, within the last-level cache

// One bit per record of each file: set for the records that are their key's entry.
class Winners {
 public:
  void add_file(uint64_t records) { bits_.emplace_back((records + 63) / 64, 0); }
  void set(uint64_t place) {
    bits_[file_of(place)][ordinal_of(place) / 64] |= uint64_t{1} << (ordinal_of(place) % 64);
  }
  void prefetch(uint64_t place) const {
    __builtin_prefetch(bits_[file_of(place)].data() + ordinal_of(place) / 64, 1);
  }
  bool has(uint32_t file, uint64_t ordinal) const {
    return ordinal / 64 < bits_[file].size() && (bits_[file][ordinal / 64] >> (ordinal % 64)) & 1;
  }

 private:
  std::vector<std::vector<uint64_t>> bits_;
};

struct Offered {
  uint64_t key;
  uint64_t place;
  int32_t depth;
};

// Fresh zeroed memory in huge pages where the system offers them: the
// partitions are written once in order, and small pages would cost a page
// fault every 4 kB.
class Arena {
 public:
  explicit Arena(size_t bytes) : bytes_(bytes ? bytes : 1) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes_, MADV_HUGEPAGE);
#endif
    base_ = p;
  }
  ~Arena() { ::munmap(base_, bytes_); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* base() const { return base_; }

 private:
  size_t bytes_;
  void* base_;
};

// The records offered, split by key hash into partitions of fixed room in one
// arena; a partition that outgrows its room (many records of few keys) goes
// on in a vector of its own.
class Partitions {
 public:
  explicit Partitions(uint64_t records)
      : bits_(partition_bits(records)),
        room_(records / (uint64_t{1} << bits_) + records / (uint64_t{4} << bits_) + 64),
        arena_((uint64_t{1} << bits_) * room_ * sizeof(Offered)),
        used_(size_t{1} << bits_, 0),
        overflow_(size_t{1} << bits_) {}

  void add(uint64_t key, uint64_t place, int32_t depth) {
    const size_t which = bits_ ? static_cast<size_t>(mix_key(key) >> (64 - bits_)) : 0;
    if (used_[which] < room_) slice(which)[used_[which]++] = Offered{key, place, depth};
    else overflow_[which].push_back(Offered{key, place, depth});
  }

  // Picks the winners partition by partition; returns the number of distinct keys.
  uint64_t pick_winners(Winners& winners) {
    MergeIndex index;
    uint64_t keys = 0;
    // The winners' bits are scattered over the bitmaps: each is prefetched
    // a few winners before it is set.
    constexpr size_t AHEAD = 16;
    uint64_t pending[AHEAD];
    size_t count = 0;
    for (size_t p = 0; p < used_.size(); ++p) {
      index.reset(used_[p] + overflow_[p].size());
      for (uint64_t i = 0; i < used_[p]; ++i) index.offer(slice(p)[i].key, slice(p)[i].place, slice(p)[i].depth);
      for (const Offered& o : overflow_[p]) index.offer(o.key, o.place, o.depth);
      index.for_each_winner([&](uint64_t place) {
        if (count >= AHEAD) winners.set(pending[count % AHEAD]);
        winners.prefetch(place);
        pending[count++ % AHEAD] = place;
      });
      keys += index.keys();
      std::vector<Offered>().swap(overflow_[p]);
    }
    for (size_t i = count > AHEAD ? count - AHEAD : 0; i < count; ++i) winners.set(pending[i % AHEAD]);
    return keys;
  }

 private:
  static int partition_bits(uint64_t records) {
    int bits = 0;
    while ((uint64_t{1} << bits) * KEYS_PER_PARTITION < records && bits < 16) ++bits;
    return bits;
  }
  Offered* slice(size_t which) { return static_cast<Offered*>(arena_.base()) + which * room_; }

  int bits_;
  uint64_t room_;
  Arena arena_;
  std::vector<uint64_t> used_;
  std::vector<std::vector<Offered>> overflow_;
};

void require_intact(const ScanSummary& scan, const std::string& path) {
  if (!scan.intact())
    fail_content(path, path + " is not intact AI data (" + describe_damage(scan) + "); repair it first");
}

void require_same_keys(const std::vector<std::string>& sources) {
  const std::string first = read_keys(sources[0]);
  std::string differing;
  for (size_t i = 1; i < sources.size(); ++i)
    if (read_keys(sources[i]) != first) differing += (differing.empty() ? "" : ", ") + sources[i];
  if (!differing.empty())
    fail_content(differing, "the keys of " + differing + " differ from those of " + sources[0] +
                                "; only files with the same keys can be merged");
}

// At most the declared count, and no more records than the file's bytes can hold.
uint64_t records_room(InputFile& in) {
  unsigned char header[AI_DATA_HEADER_BYTES];
  size_t have = 0;
  while (have < sizeof header) {
    const size_t got = in.read(header + have, sizeof header - have);
    if (got == 0) break;
    have += got;
  }
  in.rewind();
  if (have < sizeof header) return 0;
  const uint64_t fits = (in.size() - AI_DATA_HEADER_BYTES) / AI_DATA_RECORD_BYTES;
  return std::min<uint64_t>(header_count(header), fits);
}

}  // namespace

Rewrite merge_files(const std::vector<std::string>& sources, const std::string& target,
                    Progress* progress) {
  if (sources.empty()) fail_content(target, "nothing to merge");
  if (sources.size() >= (size_t{1} << PLACE_FILE_BITS)) fail_content(target, "too many files to merge at once");
  require_same_keys(sources);

  std::vector<std::unique_ptr<InputFile>> inputs;
  Winners winners;
  uint64_t total = 0, room = 0;
  for (const std::string& path : sources) {
    inputs.push_back(std::make_unique<InputFile>(path));
    total += inputs.back()->size();
    const uint64_t records = records_room(*inputs.back());
    winners.add_file(records);
    room += records;
  }
  Ticker ticker(progress, 2 * total);
  const std::string keys = read_keys(sources[0]);

  Partitions partitions(room);
  std::vector<uint64_t> records(sources.size());
  for (uint32_t f = 0; f < inputs.size(); ++f) {
    const ScanSummary scan = scan_file(*inputs[f], ticker, [&](const RecordHead& head, const unsigned char*,
                                                               size_t, RecordPlace at) {
      partitions.add(head.key, place_of(f, at.ordinal, head.flag == 'E'), head.depth);
    });
    require_intact(scan, sources[f]);
    if (std::string(reinterpret_cast<const char*>(scan.keys()), AI_DATA_KEYS_BYTES) != keys)
      fail_content(sources[f], sources[f] + " changed while it was merged");
    records[f] = scan.records;
  }
  const uint64_t keys_merged = partitions.pick_winners(winners);
  if (keys_merged > UINT32_MAX)
    fail_content(target, "the merge would hold " + std::to_string(keys_merged) +
                             " entries; an AI data file holds at most 4294967295");

  AtomicOutput out(target);
  out.write(HEADER_PLACEHOLDER, sizeof HEADER_PLACEHOLDER);
  uint64_t written = 0;
  for (uint32_t f = 0; f < sources.size(); ++f) {
    inputs[f]->rewind();
    RunWriter runs(out);
    const ScanSummary scan = scan_file(
        *inputs[f], ticker,
        [&](const RecordHead&, const unsigned char* bytes, size_t length, RecordPlace at) {
          if (at.ordinal < records[f] && winners.has(f, at.ordinal)) {
            runs.keep(bytes, length);
            ++written;
          }
        },
        [&] { runs.release(); });
    if (!scan.intact() || scan.records != records[f])
      fail_content(sources[f], sources[f] + " changed while it was merged");
  }
  if (written != keys_merged) fail_content(target, "the inputs changed while they were merged");
  out.put_header(reinterpret_cast<const unsigned char*>(keys.data()), static_cast<uint32_t>(written));
  out.commit();
  uint64_t records_in = 0;
  for (uint64_t r : records) records_in += r;
  return Rewrite{records_in, written, total, out.written()};
}

}  // namespace flipcore::aidata
