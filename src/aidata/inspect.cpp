/*
 * Sums up AI data files and puts their damage into words. inspect_file makes one pass with
 * scan_file, whose callback tallies flags, depths and off-board moves while the returned summary
 * tells how far the file holds. describe_damage turns such a summary into text, and require_intact
 * fails with that text unless the scan is intact. read_keys needs only the header.
 */
#include <string>

#include "aidata/operations.hpp"
#include "aidata/tool_error.hpp"

namespace flipcore::aidata {

std::map<int32_t, uint64_t> DepthCounts::as_map() const {
  std::map<int32_t, uint64_t> all = other;
  for (int32_t d = 0; d < DIRECT; ++d)
    if (direct[d]) all[d] = direct[d];
  return all;
}

Inspection inspect_file(const std::string& path, Progress* progress) {
  InputFile in(path);
  Ticker ticker(progress, in.size());
  Inspection r;
  uint64_t flags[256] = {};
  r.scan = scan_file(in, ticker,
                     [&](const RecordHead& head, const unsigned char* bytes, size_t, RecordPlace) {
                       ++flags[head.flag];
                       r.depths.add(head.depth, 1);
                       // Adds 0 or 1, so this counts records, not moves: one with three moves off
                       // the board adds 1.
                       r.off_board += has_off_board_move(bytes, head.move_count);
                     });
  r.exact = flags['E'];
  r.lower = flags['L'];
  r.upper = flags['U'];
  // What the three letters leave over: 10 records with 6 E, 2 L and 1 U give 1. This relies on the
  // callback running once per counted record.
  r.other_flags = r.scan.records - r.exact - r.lower - r.upper;
  return r;
}

std::string read_keys(const std::string& path) {
  InputFile in(path);
  unsigned char header[AI_DATA_HEADER_BYTES];
  const size_t have = in.read_fully(header, sizeof header);
  // A short read is judged cut, so the keys below are copied only from a whole header. Damage
  // among the records does not matter here.
  if (check_header(header, have) != HeaderVerdict::valid)
    fail_content(path, path + " has no complete AI data header");
  return std::string(reinterpret_cast<const char*>(header + AI_DATA_KEYS_OFFSET),
                     AI_DATA_KEYS_BYTES);
}

std::string describe_damage(const ScanSummary& s) {
  const std::string after = " after " + std::to_string(s.records) + " complete records";
  switch (s.header) {
    case HeaderVerdict::foreign:
      return "does not start with the AI data magic letters";
    case HeaderVerdict::other_format:
      return "has the AI data magic letters but other format words";
    case HeaderVerdict::cut:
      return "ends at byte " + std::to_string(s.file_size) + ", inside the " +
             std::to_string(AI_DATA_HEADER_BYTES) + "-byte header";
    case HeaderVerdict::valid:
      break;
  }
  // Reached only with a valid header, as the other verdicts have returned above.
  switch (s.damage) {
    case Damage::none:
      return "intact";
    case Damage::header_cut:
      return "ends inside the header";
    case Damage::bad_move_count:
      // records counts the complete ones before the bad one: after 4 of them this names record 5,
      // which starts at records_end.
      return "record " + std::to_string(s.records + 1) + " at byte " +
             std::to_string(s.records_end) + " has move count " + std::to_string(s.bad_move_count) +
             after;
    case Damage::record_cut:
      return "ends at byte " + std::to_string(s.file_size) + " inside record " +
             std::to_string(s.records + 1) + ", which starts at byte " +
             std::to_string(s.records_end) + after;
    case Damage::hole:
      return "is sparse: its bytes from " + std::to_string(s.data_end) + " on (of " +
             std::to_string(s.file_size) + ") are a hole, not on disk" + after;
    case Damage::missing_records:
      return "declares " + std::to_string(s.declared) + " records but ends at byte " +
             std::to_string(s.records_end) + after;
  }
  return "damaged";
}

void require_intact(const ScanSummary& scan, const std::string& path) {
  if (!scan.intact())
    fail_content(path,
                 path + " is not intact AI data (" + describe_damage(scan) + "); repair it first");
}

}  // namespace flipcore::aidata
