// Pruning: a copy that keeps the records of at least a depth and, within a
// size, the deepest ones. With a size, a first pass totals the bytes of each
// depth: the depths that fit whole from the deepest down are kept whole, and
// of the next depth the records that still fit, in file order.
#include <climits>

#include "aidata/operations.hpp"
#include "aidata/output_file.hpp"
#include "aidata/tool_error.hpp"

namespace flipcore::aidata {
namespace {

// Which records a prune keeps: every one of depth >= whole_from, and those of
// depth == partial while `room` bytes last.
struct Selection {
  int64_t whole_from;
  int64_t partial = INT64_MIN;  // no partial depth
  uint64_t room = 0;
};

Selection select_within(InputFile& in, Ticker& ticker, int64_t floor, uint64_t max_bytes) {
  if (max_bytes < AI_DATA_HEADER_BYTES)
    fail_content(in.path(), "a file of " + std::to_string(max_bytes) + " bytes cannot hold the " +
                                std::to_string(AI_DATA_HEADER_BYTES) + "-byte header");
  DepthCounts bytes;
  const ScanSummary scan =
      scan_file(in, ticker, [&](const RecordHead& head, const unsigned char*, size_t length, RecordPlace) {
        if (head.depth >= floor) bytes.add(head.depth, length);
      });
  require_intact(scan, in.path());
  Selection s{INT64_MAX};
  uint64_t budget = max_bytes - AI_DATA_HEADER_BYTES;
  const std::map<int32_t, uint64_t> by_depth = bytes.as_map();
  for (auto it = by_depth.rbegin(); it != by_depth.rend(); ++it) {
    if (it->second > budget) {
      s.partial = it->first;
      s.room = budget;
      break;
    }
    budget -= it->second;
    s.whole_from = it->first;
  }
  return s;
}

}  // namespace

Rewrite prune_file(const std::string& source, const std::string& target, const PruneLimits& limits,
                   Progress* progress) {
  const int64_t floor = limits.min_depth ? *limits.min_depth : INT64_MIN;
  InputFile first(source);
  Ticker ticker(progress, (limits.max_bytes ? 2 : 1) * first.size());
  Selection keep{floor};
  if (limits.max_bytes) keep = select_within(first, ticker, floor, *limits.max_bytes);

  InputFile in(source);
  AtomicOutput out(target);
  out.reserve_header();
  uint64_t written = 0;
  RunWriter<AtomicOutput> runs(out);
  const ScanSummary scan = scan_file(
      in, ticker,
      [&](const RecordHead& head, const unsigned char* bytes, size_t length, RecordPlace) {
    bool wanted = head.depth >= keep.whole_from;
    if (!wanted && head.depth == keep.partial && length <= keep.room) {
      keep.room -= length;
      wanted = true;
    }
        if (wanted) {
          runs.keep(bytes, length);
          ++written;
        }
      },
      [&] { runs.release(); });
  require_intact(scan, source);
  out.put_header(scan.keys(), static_cast<uint32_t>(written));
  out.commit();
  return Rewrite{scan.records, written, in.size(), out.written()};
}

}  // namespace flipcore::aidata
