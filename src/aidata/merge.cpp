// Merging files with the same keys, in three steps that each touch memory in
// order or in cache:
//  1. stream every file and append each record's (key, place, depth) to one
//     of many partitions chosen by the key's hash; within a partition the
//     records stay in file order, which the merge rule depends on;
//  2. for each partition, pick every key's winner in a small in-cache index
//     and set the winner's bit in a bitmap per file (one bit per record);
//     a few threads share the partitions out;
//  3. stream the files again and copy the records whose bit is set.
// Memory: 24 bytes per record read and one bit per record, never the records.
#include <algorithm>
#include <memory>

#include "aidata/merge_partitions.hpp"
#include "aidata/operations.hpp"
#include "aidata/output_file.hpp"
#include "aidata/tool_error.hpp"

namespace flipcore::aidata {
namespace {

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
  const size_t have = in.read_fully(header, sizeof header);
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
  out.reserve_header();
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
