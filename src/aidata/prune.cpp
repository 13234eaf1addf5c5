// Pruning: a copy that keeps the records of at least a depth and, within a
// size, the deepest ones. With a size, a first pass totals the bytes of each
// depth, and of its exact records (flag "E"): the depths that fit whole from
// the deepest down are kept whole. Of the next depth, the partial one, exact
// values go before bounds, since an exact value answers any later probe and a
// bound only some: its exact records are kept while they fit, in file order
// (one that does not fit is passed over and a later, shorter one may still
// fit); only when all of them fit do its other records (bounds, and any other
// flag byte) share the room that is left, the same way. Both passes stream, and
// the kept records stay in file order.
#include <climits>

#include "aidata/operations.hpp"
#include "aidata/output_file.hpp"
#include "aidata/tool_error.hpp"
#include "search/table.hpp"

namespace flipcore::aidata {
namespace {

// Which records a prune keeps: every one of depth >= whole_from, and those of
// depth == partial while their class's room lasts.
struct Selection {
  int64_t whole_from;
  int64_t partial = INT64_MIN;  // no partial depth
  uint64_t exact_room = 0;      // for the partial depth's exact records
  uint64_t bound_room = 0;      // for its others: what all its exact records leave, if they fit

  bool keeps(const RecordHead& head, size_t length) {
    if (head.depth >= whole_from) return true;
    if (head.depth != partial) return false;
    uint64_t& room = head.flag == FLAG_EXACT ? exact_room : bound_room;
    if (length > room) return false;
    room -= length;
    return true;
  }
};

Selection select_within(InputFile& in, Ticker& ticker, int64_t floor, uint64_t max_bytes) {
  if (max_bytes < AI_DATA_HEADER_BYTES)
    fail_content(in.path(), "a file of " + std::to_string(max_bytes) + " bytes cannot hold the " +
                                std::to_string(AI_DATA_HEADER_BYTES) + "-byte header");
  DepthCounts bytes, exact_bytes;
  const ScanSummary scan = scan_file(
      in, ticker, [&](const RecordHead& head, const unsigned char*, size_t length, RecordPlace) {
        if (head.depth < floor) return;
        bytes.add(head.depth, length);
        if (head.flag == FLAG_EXACT) exact_bytes.add(head.depth, length);
      });
  require_intact(scan, in.path());
  Selection s{INT64_MAX};
  uint64_t budget = max_bytes - AI_DATA_HEADER_BYTES;
  const std::map<int32_t, uint64_t> by_depth = bytes.as_map();
  for (auto it = by_depth.rbegin(); it != by_depth.rend(); ++it) {
    if (it->second > budget) {
      s.partial = it->first;
      s.exact_room = budget;
      const auto exact = exact_bytes.as_map()[it->first];
      if (exact <= budget) s.bound_room = budget - exact;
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
        if (keep.keeps(head, length)) {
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
