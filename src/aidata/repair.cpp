// Repair and the header-only copy: both write the source's keys and then some
// prefix of its records, unchanged, with the count of what was written.
#include "aidata/operations.hpp"
#include "aidata/output_file.hpp"
#include "aidata/tool_error.hpp"

namespace flipcore::aidata {
namespace {

// Refuses a source whose header is not there to copy: without it the keys,
// and so every record's meaning, are lost.
void require_header(const ScanSummary& scan, const std::string& path) {
  if (scan.header != HeaderVerdict::valid)
    fail_content(path, path + " " + describe_damage(scan) + "; there is nothing to recover");
}

}  // namespace

Rewrite repair_file(const std::string& source, const std::string& target, Progress* progress) {
  InputFile in(source);
  Ticker ticker(progress, in.size());
  AtomicOutput out(target);
  out.reserve_header();
  RunWriter<AtomicOutput> runs(out);
  const ScanSummary scan = scan_file(
      in, ticker,
      [&](const RecordHead&, const unsigned char* bytes, size_t length, RecordPlace) { runs.keep(bytes, length); },
      [&] { runs.release(); });
  require_header(scan, source);
  out.put_header(scan.keys(), static_cast<uint32_t>(scan.records));
  out.commit();
  return Rewrite{scan.records, scan.records, in.size(), out.written()};
}

Rewrite header_only_copy(const std::string& source, const std::string& target) {
  const std::string keys = read_keys(source);
  AtomicOutput out(target);
  out.reserve_header();
  out.put_header(reinterpret_cast<const unsigned char*>(keys.data()), 0);
  out.commit();
  return Rewrite{0, 0, AI_DATA_HEADER_BYTES, out.written()};
}

}  // namespace flipcore::aidata
