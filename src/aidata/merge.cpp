// Merging files with the same keys. Pass 1 streams every file into the index,
// which picks each key's winning record; the winners become one bit per
// record of each file; pass 2 streams the files again and copies the records
// whose bit is set. Memory: one index slot per distinct key and one bit per
// record, never the records themselves.
#include <algorithm>
#include <memory>

#include "aidata/merge_index.hpp"
#include "aidata/operations.hpp"
#include "aidata/output_file.hpp"
#include "aidata/tool_error.hpp"

namespace flipcore::aidata {
namespace {

const unsigned char HEADER_PLACEHOLDER[AI_DATA_HEADER_BYTES] = {};

// Offers records to the index a few at a time, prefetching each slot when the
// record arrives and inserting it when it leaves the queue, so that the cache
// misses of neighbouring records overlap instead of waiting one by one.
class PrefetchingOffer {
 public:
  explicit PrefetchingOffer(MergeIndex& index) : index_(index) {}

  void push(uint64_t key, uint64_t place, int32_t depth) {
    if (count_ == DEPTH) pop();
    index_.prefetch(key);
    queue_[(head_ + count_) % DEPTH] = {key, place, depth};
    ++count_;
  }
  void drain() {
    while (count_) pop();
  }

 private:
  static constexpr size_t DEPTH = 16;
  struct Pending {
    uint64_t key;
    uint64_t place;
    int32_t depth;
  };
  void pop() {
    index_.offer(queue_[head_].key, queue_[head_].place, queue_[head_].depth);
    head_ = (head_ + 1) % DEPTH;
    --count_;
  }
  MergeIndex& index_;
  Pending queue_[DEPTH];
  size_t head_ = 0, count_ = 0;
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
  if (sources.size() >= (size_t{1} << PLACE_FILE_BITS))
    fail_content(target, "too many files to merge at once");
  require_same_keys(sources);

  std::vector<std::unique_ptr<InputFile>> inputs;
  uint64_t total = 0, room = 0;
  for (const std::string& path : sources) {
    inputs.push_back(std::make_unique<InputFile>(path));
    total += inputs.back()->size();
    room += records_room(*inputs.back());
  }
  Ticker ticker(progress, 2 * total);
  const std::string keys = read_keys(sources[0]);

  MergeIndex index(room);
  std::vector<uint64_t> records(sources.size());
  for (uint32_t f = 0; f < inputs.size(); ++f) {
    PrefetchingOffer offer(index);
    const ScanSummary scan = scan_file(*inputs[f], ticker, [&](const RecordHead& head, const unsigned char*,
                                                               size_t, RecordPlace at) {
      offer.push(head.key, place_of(f, at.ordinal, head.flag == 'E'), head.depth);
    });
    offer.drain();
    require_intact(scan, sources[f]);
    if (std::string(reinterpret_cast<const char*>(scan.keys()), AI_DATA_KEYS_BYTES) != keys)
      fail_content(sources[f], sources[f] + " changed while it was merged");
    records[f] = scan.records;
  }
  if (index.keys() > UINT32_MAX)
    fail_content(target, "the merge would hold " + std::to_string(index.keys()) +
                             " entries; an AI data file holds at most 4294967295");

  std::vector<std::vector<uint64_t>> chosen(sources.size());
  for (size_t f = 0; f < sources.size(); ++f) chosen[f].assign((records[f] + 63) / 64, 0);
  index.for_each_winner([&](uint64_t place) {
    const uint64_t ordinal = ordinal_of(place);
    chosen[file_of(place)][ordinal / 64] |= uint64_t{1} << (ordinal % 64);
  });

  AtomicOutput out(target);
  out.write(HEADER_PLACEHOLDER, sizeof HEADER_PLACEHOLDER);
  uint64_t written = 0;
  for (uint32_t f = 0; f < sources.size(); ++f) {
    InputFile again(sources[f]);
    const std::vector<uint64_t>& bits = chosen[f];
    RunWriter runs(out);
    const ScanSummary scan = scan_file(
        again, ticker,
        [&](const RecordHead&, const unsigned char* bytes, size_t length, RecordPlace at) {
          if (at.ordinal < records[f] && (bits[at.ordinal / 64] >> (at.ordinal % 64)) & 1) {
            runs.keep(bytes, length);
            ++written;
          }
        },
        [&] { runs.release(); });
    if (!scan.intact() || scan.records != records[f])
      fail_content(sources[f], sources[f] + " changed while it was merged");
  }
  if (written != index.keys()) fail_content(target, "the inputs changed while they were merged");
  out.put_header(reinterpret_cast<const unsigned char*>(keys.data()), static_cast<uint32_t>(written));
  out.commit();
  uint64_t records_in = 0;
  for (uint64_t r : records) records_in += r;
  return Rewrite{records_in, written, total, out.written()};
}

}  // namespace flipcore::aidata
