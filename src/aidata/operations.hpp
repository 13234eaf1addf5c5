// The file tools: each reads whole AI data files front to back and, where it
// writes, writes a new file atomically. They hold no state between calls and
// touch no Python object, so the binding runs them without the interpreter lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aidata/progress.hpp"
#include "aidata/scan.hpp"

namespace flipcore::aidata {

// Depths 0..64 are counted in an array; any other depth (a file can hold any
// int32) in a map.
struct DepthCounts {
  static constexpr int32_t DIRECT = 65;
  uint64_t direct[DIRECT] = {};
  std::map<int32_t, uint64_t> other;

  void add(int32_t depth, uint64_t amount) {
    if (static_cast<uint32_t>(depth) < static_cast<uint32_t>(DIRECT)) direct[depth] += amount;
    else other[depth] += amount;
  }
  std::map<int32_t, uint64_t> as_map() const;
};

struct Inspection {
  ScanSummary scan;
  DepthCounts depths;
  uint64_t exact = 0, lower = 0, upper = 0, other_flags = 0;
  uint64_t off_board = 0;  // records with a move outside 0..7
};

Inspection inspect_file(const std::string& path, Progress* progress);

// The 1040 key bytes of a file whose header is complete; throws otherwise.
std::string read_keys(const std::string& path);

struct Rewrite {
  uint64_t records_in = 0;   // complete records read
  uint64_t records_out = 0;  // records written
  uint64_t bytes_in = 0;     // size of the input(s)
  uint64_t bytes_out = 0;    // size of the new file
};

// Writes the complete records before any damage, with their true count.
Rewrite repair_file(const std::string& source, const std::string& target, Progress* progress);

// The source's keys and no entries.
Rewrite header_only_copy(const std::string& source, const std::string& target);

// One file holding every key of the sources (which must share their keys): of
// several entries for a key, the deeper; at equal depth an exact value over a
// bound; otherwise the later file's. Within one file the last record of a key
// is its entry, as when the file is loaded.
Rewrite merge_files(const std::vector<std::string>& sources, const std::string& target,
                    Progress* progress);

// Keeps the records of depth >= min_depth; with max_bytes, of those the
// deepest that fit in a file of that size.
struct PruneLimits {
  std::optional<int32_t> min_depth;
  std::optional<uint64_t> max_bytes;
};
Rewrite prune_file(const std::string& source, const std::string& target, const PruneLimits& limits,
                   Progress* progress);

}  // namespace flipcore::aidata
