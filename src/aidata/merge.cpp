// Merging files with the same keys, in three steps that each touch memory in
// order or in cache:
//  1. stream every file (a few at the same time) and append each record's
//     (key, place, depth) to one of many partitions of that file chosen by
//     the key's hash; within a partition the records stay in file order;
//  2. for each partition, offer its records file by file (the merge rule
//     depends on that order) to a small in-cache index that picks every
//     key's winner, and mark it (one byte per record of each file); a few
//     threads share the partitions out;
//  3. stream the files again (a few at the same time) and copy the records
//     that are marked, each file's into its own part of the output.
// Memory: 24 bytes per record read and one byte per record, never the records.
// The key hash is drawn afresh for each merge (see KeyHash).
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

// At most the declared count, and no more records than the file's bytes on
// disk can hold (the reader stops at a sparse file's first hole).
uint64_t records_room(InputFile& in) {
  unsigned char header[AI_DATA_HEADER_BYTES];
  const size_t have = in.read_fully(header, sizeof header);
  in.rewind();
  if (have < sizeof header) return 0;
  const uint64_t fits = (in.data_end() - AI_DATA_HEADER_BYTES) / AI_DATA_RECORD_BYTES;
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
  Winners winners;
  uint64_t total = 0, room = 0;
  for (const std::string& path : sources) {
    inputs.push_back(std::make_unique<InputFile>(path));
    total += inputs.back()->size();
    const uint64_t records = records_room(*inputs.back());
    winners.add_file(records);
    room += records;
  }
  const std::string keys = read_keys(sources[0]);

  // Pass 1: the files are read at the same time, each into partitions of its own.
  const KeyHash hash = KeyHash::fresh();
  const int bits = partition_bits(room);
  std::vector<std::unique_ptr<Partitions>> partitions(sources.size());
  std::vector<uint64_t> records(sources.size());
  run_tasks(sources.size(), progress, 0, 2 * total, [&](size_t i, Ticker& ticker) {
    const uint32_t f = static_cast<uint32_t>(i);
    partitions[f] = std::make_unique<Partitions>(hash, bits, winners.records(f));
    Partitions& mine = *partitions[f];
    const ScanSummary scan =
        scan_file(*inputs[f], ticker,
                  [&](const RecordHead& head, const unsigned char*, size_t, RecordPlace at) {
                    mine.add(head.key, place_of(f, at.ordinal, head.flag == 'E', head.move_count),
                             head.depth);
                  });
    require_intact(scan, sources[f]);
    if (std::string(reinterpret_cast<const char*>(scan.keys()), AI_DATA_KEYS_BYTES) != keys)
      fail_content(sources[f], sources[f] + " changed while it was merged");
    records[f] = scan.records;
  });
  const std::vector<Share> shares = pick_winners(partitions, hash, winners);
  partitions.clear();
  uint64_t keys_merged = 0;
  std::vector<uint64_t> part_at(sources.size() + 1, AI_DATA_HEADER_BYTES);
  for (size_t f = 0; f < shares.size(); ++f) {
    keys_merged += shares[f].records;
    part_at[f + 1] = part_at[f] + shares[f].bytes;
  }
  if (keys_merged > UINT32_MAX)
    fail_content(target, "the merge would hold " + std::to_string(keys_merged) +
                             " entries; an AI data file holds at most 4294967295");

  // Pass 2: each file's winners, in file order, into its own part of the
  // output, the parts in the order of the files; again a few files at a time.
  AtomicOutput out(target);
  run_tasks(sources.size(), progress, total, 2 * total, [&](size_t i, Ticker& ticker) {
    const uint32_t f = static_cast<uint32_t>(i);
    inputs[f]->rewind();
    OutputPart part(out, part_at[f]);
    RunWriter<OutputPart> runs(part);
    uint64_t kept = 0;
    const ScanSummary scan = scan_file(
        *inputs[f], ticker,
        [&](const RecordHead&, const unsigned char* bytes, size_t length, RecordPlace at) {
          if (at.ordinal < records[f] && winners.has(f, at.ordinal)) {
            runs.keep(bytes, length);
            ++kept;
          }
        },
        [&] { runs.release(); });
    part.flush();
    if (!scan.intact() || scan.records != records[f] || kept != shares[f].records ||
        part.written() != shares[f].bytes)
      fail_content(sources[f], sources[f] + " changed while it was merged");
  });
  out.put_header(reinterpret_cast<const unsigned char*>(keys.data()),
                 static_cast<uint32_t>(keys_merged));
  out.commit();
  uint64_t records_in = 0;
  for (uint64_t r : records) records_in += r;
  return Rewrite{records_in, keys_merged, total, part_at.back()};
}

}  // namespace flipcore::aidata
