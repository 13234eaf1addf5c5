// Fuzzes the AI data file tools' scanner through the tools themselves, with
// arbitrary bytes as the file: inspect, repair, prune and merge.
//
// For every input, none crashes or throws anything but a ToolError, and:
// - inspect never counts more records than the header declares or past the
//   file's end, and calls a file intact only when it holds every declared one;
// - repair of a file with a whole header writes exactly that header with the
//   count of complete records, followed by those records' bytes unchanged,
//   and refuses any other file;
// - prune keeps, of an intact file, exactly the records of at least its depth,
//   in file order, and refuses a damaged one;
// - a merge of an intact file with itself holds one entry per distinct key.
// Each tool's output is then scanned again and must be intact.
//
// The input is put in a file of its own (the tools read and write files only)
// in a directory made for this run and removed at its end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "aidata/operations.hpp"
#include "aidata/tool_error.hpp"

namespace {

using namespace flipcore;
using namespace flipcore::aidata;
using Bytes = std::vector<unsigned char>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_aidata_tools: %s\n", what);
  std::abort();
}

struct Scratch {
  std::string dir;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz-aidata-XXXXXX";
    if (!::mkdtemp(pattern.data())) fail("cannot make a scratch directory");
    dir = pattern;
  }
  ~Scratch() {
    for (const char* name : {"in.bin", "out.bin"}) ::unlink((dir + "/" + name).c_str());
    ::rmdir(dir.c_str());
  }
  std::string path(const char* name) const { return dir + "/" + name; }
};

const Scratch& scratch() {
  static Scratch s;
  return s;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write the input file");
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) fail("cannot write the input file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

Bytes contents(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) fail("the output is missing");
  unsigned char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  return out;
}

// A record as the layout places it: where it starts and how long it is.
struct Span {
  size_t at, length;
  uint64_t key;
  int32_t depth;
};

// The complete records of a file whose header is whole, read by the layout's
// field offsets alone, apart from the scanner.
std::vector<Span> spans_of(const uint8_t* data, size_t size) {
  std::vector<Span> spans;
  const uint32_t count = header_count(data);
  size_t at = AI_DATA_HEADER_BYTES;
  for (uint32_t i = 0; i < count && size - at >= AI_DATA_RECORD_BYTES; ++i) {
    const int32_t moves = record_move_count(data + at);
    if (!move_count_valid(moves)) break;
    const size_t length = record_bytes(moves);
    if (size - at < length) break;
    spans.push_back(Span{at, length, record_key(data + at), decode_record_head(data + at).depth});
    at += length;
  }
  return spans;
}

Bytes expected_file(const uint8_t* data, const std::vector<Span>& kept) {
  Bytes out(AI_DATA_HEADER_BYTES);
  encode_header(out.data(), data + AI_DATA_KEYS_OFFSET, static_cast<uint32_t>(kept.size()));
  for (const Span& s : kept) out.insert(out.end(), data + s.at, data + s.at + s.length);
  return out;
}

void require_intact_output(const std::string& out, uint64_t records) {
  const Inspection again = inspect_file(out, nullptr);
  if (!again.scan.intact() || again.scan.records != records || again.scan.trailing_bytes() != 0)
    fail("a tool wrote a file that does not scan as what it wrote");
}

// Runs `tool`; true when it wrote, false when it refused the input.
template <typename Tool>
bool ran(Tool&& tool) {
  try {
    tool();
    return true;
  } catch (const ToolError& e) {
    if (e.kind != ToolError::Kind::content)
      fail("a tool failed on the file system, not the content");
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = scratch().path("in.bin");
  const std::string out = scratch().path("out.bin");
  put(in, data, size);

  const Inspection seen = inspect_file(in, nullptr);
  const ScanSummary& scan = seen.scan;
  if (scan.records > scan.declared || scan.records_end > size)
    fail("inspect counted past the file");
  const bool whole_header = scan.header == HeaderVerdict::valid;
  if (whole_header !=
      (size >= AI_DATA_HEADER_BYTES && check_header(data, size) == HeaderVerdict::valid))
    fail("inspect judged the header otherwise than check_header");
  const std::vector<Span> spans = whole_header ? spans_of(data, size) : std::vector<Span>{};
  if (spans.size() != scan.records) fail("inspect counted other records than the layout holds");
  if (scan.intact() != (whole_header && spans.size() == scan.declared))
    fail("inspect called a file intact that is not, or the other way round");

  if (ran([&] { repair_file(in, out, nullptr); }) != whole_header)
    fail("repair refused a header or took none");
  if (whole_header) {
    if (contents(out) != expected_file(data, spans))
      fail("repair wrote other bytes than the complete records");
    require_intact_output(out, spans.size());
  }

  const int32_t floor = size > 0 ? static_cast<int32_t>(data[size - 1] % 8) : 0;
  if (ran([&] { prune_file(in, out, PruneLimits{floor, std::nullopt}, nullptr); }) != scan.intact())
    fail("prune refused an intact file or took a damaged one");
  if (scan.intact()) {
    std::vector<Span> kept;
    for (const Span& s : spans)
      if (s.depth >= floor) kept.push_back(s);
    if (contents(out) != expected_file(data, kept))
      fail("prune kept other records than those of its depth");
    require_intact_output(out, kept.size());
  }

  if (ran([&] { merge_files({in, in}, out, nullptr); }) != scan.intact())
    fail("merge refused an intact file or took a damaged one");
  if (scan.intact()) {
    std::set<uint64_t> keys;
    for (const Span& s : spans) keys.insert(s.key);
    require_intact_output(out, keys.size());
  }
  return 0;
}
