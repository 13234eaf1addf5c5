// Prints the engine's speed and memory figures: search, evaluation, perft, and
// the AI data file's load and save rates, with a plain build of the same rules
// and search measured side by side.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "persist/ai_data.hpp"
#include "plain_engine.hpp"
#include "search/keys.hpp"
#include "search/search.hpp"
#include "signature.hpp"
#include "suite.hpp"
#include "table_bench.hpp"

using namespace flipcore;

namespace {

// Both engines search every root with the window from -INF to INF, so no finite root value is cut
// off by a bound.
constexpr double INF = std::numeric_limits<double>::infinity();

// Every figure is taken under one fixed key set, so that runs compare.
const KeySet& bench_keys() {
  // Built on the first call and then shared. The position keys go into the table digest, so
  // another seed here would change the signature even if every search decided the same.
  static const KeySet keys = keys_from_seed(12345);
  return keys;
}

// Only the keys are filled in; the table stays as default-constructed, which is the empty table
// each measurement starts from.
AiData empty_ai_data() {
  AiData data;
  data.keys = bench_keys();
  return data;
}

// The steady clock never goes backwards, so a change of the system time during a run cannot spoil
// a figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's page faults and system time so far: a search's first touches of
// fresh table memory show up in both.
struct KernelWork {
  uint64_t faults = 0;
  double system_seconds = 0;
};

// getrusage counts from the start of the process, so one reading says nothing about a single
// search; run_engine takes one before and one after and adds up the differences.
KernelWork kernel_work() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {static_cast<uint64_t>(usage.ru_minflt + usage.ru_majflt),
          static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6};
}

// Totals over a whole suite, filled by both run_engine and run_plain. The plain run leaves reused,
// table_bytes, kernel and digest at their initial values, so only the remaining fields can be
// compared between the two.
struct SuiteRun {
  double seconds = 0;
  uint64_t expanded = 0;
  uint64_t evaluations = 0;
  uint64_t reused = 0;
  uint64_t entries = 0;
  uint64_t table_bytes = 0;
  KernelWork kernel;  // during the timed searches
  std::vector<SearchResult> results;
  bench::Digest digest;  // of every result and table, in suite order
};

SuiteRun run_engine(const std::vector<bench::Position>& positions, int depth) {
  SuiteRun run;
  for (const bench::Position& p : positions) {
    // A new table and a new context for each position keep its counts and time independent of the
    // positions searched before it.
    AiData data = empty_ai_data();
    const TranspositionTable& table = data.table;
    SearchContext context;
    context.data = &data;
    Discs d = discs_of(p.board);
    // Read before the clock starts, and again only after the elapsed time has been added, so the
    // getrusage calls are not part of the timed seconds.
    const KernelWork kernel_before = kernel_work();
    const auto start = std::chrono::steady_clock::now();
    run.results.push_back(
        minimax(context, d, p.side, depth, -INF, INF, position_key(data.keys, d, p.side)));
    run.seconds += seconds_since(start);
    const KernelWork kernel_after = kernel_work();
    run.kernel.faults += kernel_after.faults - kernel_before.faults;
    run.kernel.system_seconds += kernel_after.system_seconds - kernel_before.system_seconds;
    run.expanded += context.stats.expanded;
    run.evaluations += context.stats.evaluations;
    run.reused += context.stats.reused_leaves;
    run.entries += table.size();
    run.table_bytes += table.memory_bytes();
    const SearchResult& r = run.results.back();
    // The digest depends on the order of these add calls: reordering them, or adding another
    // figure, changes the signature although the searches are the same. The value goes in by its
    // bits, so 0.0 and -0.0 count as different.
    run.digest.add(r.value);
    // The length goes in ahead of the moves, so that where one move list ends is part of what is
    // hashed.
    run.digest.add(uint64_t{r.moves.size()});
    for (const Move& m : r.moves) run.digest.add(m);
    run.digest.add(table.size());
    run.digest.add(bench::table_digest(table));
  }
  return run;
}

// The count and the seed fix the positions, and the signature with them. Position i aims at 8 + i
// * 42 / 19 discs in whole numbers: 8 for i = 0, 10 for i = 1, 19 for i = 5 and 50 for i = 19.
std::vector<bench::Position> search_suite() { return bench::suite(20, 20261218); }

// The line that bench/signature.txt holds for the depth-9 suite.
std::string signature_line(int depth, const SuiteRun& run) {
  // The longest possible line has 70 characters (11 for the depth, 20 for the nodes, 16 for the
  // digest, 23 of fixed text), so it is never cut short. check_signature compares this text
  // exactly, so a change of the format invalidates the stored line.
  char line[96];
  std::snprintf(line, sizeof line, "depth %d, %llu nodes, digest %016llx", depth,
                (unsigned long long)run.expanded, (unsigned long long)run.digest.value());
  return line;
}

// Prints the suite's signature; with `expected_path`, compares it with the first
// line of that file that is neither empty nor a # comment.
int check_signature(int depth, const char* expected_path) {
  const std::string got = signature_line(depth, run_engine(search_suite(), depth));
  std::printf("signature (kernel %s): %s\n", active_kernel().name, got.c_str());
  // The return value becomes the exit status of the program: with no file to compare against,
  // printing the signature is already success.
  if (!expected_path) return 0;
  std::FILE* f = std::fopen(expected_path, "r");
  if (!f) {
    std::printf("cannot read %s\n", expected_path);
    return 1;
  }
  // Stays empty when the file holds nothing but blank lines and comments; that never equals a
  // signature, so the check then fails.
  std::string expected;
  char buffer[256];
  while (expected.empty() && std::fgets(buffer, sizeof buffer, f)) {
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The line ending is already stripped here, so a bare line break counts as empty and a file
    // with CRLF endings matches as well.
    if (!line.empty() && line[0] != '#') expected = line;
  }
  std::fclose(f);
  // The depth is part of the text, so a run at a depth other than the stored one is reported as a
  // mismatch.
  if (got == expected) return 0;
  std::printf("expected (%s): %s\n", expected_path, expected.c_str());
  return 1;
}

SuiteRun run_plain(const std::vector<bench::Position>& positions, int depth) {
  SuiteRun run;
  for (const bench::Position& p : positions) {
    plain::Engine engine;
    engine.keys = bench_keys();
    // The search works on a copy, so the suite's position stays as it was.
    Board b = p.board;
    const auto start = std::chrono::steady_clock::now();
    const plain::Result r = plain::minimax(engine, b, p.side, depth, -INF, INF,
                                           plain::root_key(engine.keys, b, p.side));
    run.seconds += seconds_since(start);
    run.results.push_back({r.value, r.moves});
    run.expanded += engine.expanded;
    run.evaluations += engine.evaluations;
    run.entries += engine.table.size();
  }
  return run;
}

// Values are compared by their bits, not with ==, so even a different sign of zero counts as a
// difference. Both runs must come from the same positions in the same order, because b is indexed
// by the length of a. The table sizes are compared only as totals over the suite.
bool same_results(const SuiteRun& a, const SuiteRun& b) {
  for (size_t i = 0; i < a.results.size(); ++i)
    if (std::memcmp(&a.results[i].value, &b.results[i].value, 8) != 0 ||
        !(a.results[i].moves == b.results[i].moves))
      return false;
  return a.entries == b.entries;
}

void bench_search(int depth, bool with_plain) {
  const std::vector<bench::Position> positions = search_suite();
  const SuiteRun fast = run_engine(positions, depth);
  // Adds the leaves whose evaluation was kept from move ordering. With 3 million computed and 1
  // million reused in 2 s, the rates print as 1.50 and 2.00 M/s.
  const double nominal = static_cast<double>(fast.evaluations + fast.reused);
  std::printf("search suite: 20 positions (8 to 50 discs), depth %d, empty table each\n", depth);
  std::printf("  total time            %.3f s\n", fast.seconds);
  std::printf("  expanded nodes        %llu  (%.2f M/s)\n", (unsigned long long)fast.expanded,
              fast.expanded / fast.seconds / 1e6);
  std::printf("  evaluations           %llu computed + %llu leaves reused from ordering\n",
              (unsigned long long)fast.evaluations, (unsigned long long)fast.reused);
  std::printf("  evaluations / s       %.2f M computed, %.2f M counting reused leaves\n",
              fast.evaluations / fast.seconds / 1e6, nominal / fast.seconds / 1e6);
  std::printf("  ns / evaluation       %.1f (whole search time over computed evaluations)\n",
              fast.seconds * 1e9 / static_cast<double>(fast.evaluations));
  std::printf("  table                 %llu entries in all\n", (unsigned long long)fast.entries);
  std::printf("  page faults           %llu, %.3f s system time (fresh table memory)\n",
              (unsigned long long)fast.kernel.faults, fast.kernel.system_seconds);
  std::printf("  signature             %s\n", signature_line(depth, fast).c_str());
  {
    // One table for the whole suite, so that the fixed cost of a small table does
    // not dominate the figure.
    AiData data = empty_ai_data();
    const TranspositionTable& shared = data.table;
    // This second pass is not timed and adds nothing to the figures above. A position reached from
    // several roots is a single entry here, so the count can be lower than the sum over separate
    // tables.
    for (const bench::Position& p : positions) {
      SearchContext context;
      context.data = &data;
      Discs d = discs_of(p.board);
      minimax(context, d, p.side, depth, -INF, INF, position_key(data.keys, d, p.side));
    }
    std::printf("  table memory          %.1f bytes per entry (%llu entries in one table)\n",
                double(shared.memory_bytes()) / double(shared.size()),
                (unsigned long long)shared.size());
  }
  if (!with_plain) return;
  const SuiteRun slow = run_plain(positions, depth);
  std::printf("plain build, same suite: %.3f s, %llu evaluations (%.2f M/s)\n", slow.seconds,
              (unsigned long long)slow.evaluations, slow.evaluations / slow.seconds / 1e6);
  std::printf("  speed-up              %.1f x   results %s\n", slow.seconds / fast.seconds,
              same_results(fast, slow) ? "identical (values, moves, table sizes)" : "DIFFER");
}

void bench_evaluate() {
  std::vector<Discs> mids;
  std::mt19937_64 rng(7);
  while (mids.size() < 4096) {
    // A playout that ends early adds nothing, so the same disc count is tried again with the next
    // random numbers. The target runs from 20 to 43 and starts over: 20 at size 0, 43 at size 23,
    // 20 again at size 24.
    bench::Position p;
    if (bench::playout(rng, 20 + static_cast<int>(mids.size() % 24), p))
      mids.push_back(discs_of(p.board));
  }
  const Kernel& kernel = active_kernel();
  // The sum is used in the final printf, where it decides at most one trailing space; without any
  // use of it the compiler could drop the evaluations being timed.
  double sink = 0;
  const int rounds = 2000;
  const auto start = std::chrono::steady_clock::now();
  // Side 1 is evaluated in even rounds and side 2 in odd ones. 2000 rounds over 4096 positions
  // make 8,192,000 evaluations.
  for (int r = 0; r < rounds; ++r)
    for (const Discs& d : mids) sink += kernel.evaluate(d, 1 + (r & 1));
  const double s = seconds_since(start);
  const double n = double(rounds) * double(mids.size());
  std::printf("evaluation alone: mid-game positions (20 to 43 discs): %.2f M/s, %.1f ns each%s\n",
              n / s / 1e6, s * 1e9 / n, sink == 1.5 ? " " : "");
}

void bench_perft(int depth) {
  // Filled in by perft through the argument. The printed rate is based on this count and not on
  // the leaves, so it cannot be set against a leaves-per-second figure.
  uint64_t interior = 0;
  const auto start = std::chrono::steady_clock::now();
  const uint64_t leaves = active_kernel().perft(discs_of(bench::start_board()), 1, depth, interior);
  const double s = seconds_since(start);
  std::printf("perft(%d) = %llu leaves, %llu interior nodes in %.3f s: %.1f M interior nodes/s\n",
              depth, (unsigned long long)leaves, (unsigned long long)interior, s,
              interior / s / 1e6);
}

// A table like the ones searches make: random keys, one or two moves each.
void bench_files(uint64_t entries) {
  AiData data = empty_ai_data();
  TranspositionTable& table = data.table;
  // The closing check expects as many table entries as puts, which needs distinct keys; among
  // 4,000,000 random 64-bit keys the chance of a repeat is below one in a million.
  std::mt19937_64 rng(1);
  for (uint64_t i = 0; i < entries; ++i) {
    const Move moves[2] = {{int32_t(rng() % 8), int32_t(rng() % 8)},
                           {int32_t(rng() % 8), int32_t(rng() % 8)}};
    // Values are multiples of 1/8 up to 124.875, which a double holds exactly. The second move is
    // drawn in any case but counts only when the last argument comes out as 2.
    table.put(rng(), double(rng() % 1000) / 8.0, "ELU"[rng() % 3], 1 + int32_t(rng() % 6), moves,
              1 + uint32_t(rng() % 2));
  }
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/flipcore-bench-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  auto start = std::chrono::steady_clock::now();
  if (write_ai_data(data, path) != 0) std::printf("save failed\n");
  const double save_s = seconds_since(start);
  FILE* f = std::fopen(path, "rb");
  std::fseek(f, 0, SEEK_END);
  const double bytes = double(std::ftell(f));
  std::fclose(f);
  // Emptied before the clock starts, so the size check below sees only what init_ai_data brought
  // back from the file.
  table.clear();
  start = std::chrono::steady_clock::now();
  init_ai_data(data, path);
  const double load_s = seconds_since(start);
  std::printf(
      "AI data file: %llu entries, %.1f MB: save %.0f MB/s (%.3f s), init %.0f MB/s (%.3f s)%s\n",
      (unsigned long long)entries, bytes / 1e6, bytes / 1e6 / save_s, save_s, bytes / 1e6 / load_s,
      load_s, table.size() == entries ? "" : "  LOAD LOST ENTRIES");
  std::remove(path);
  table.clear();
}

}  // namespace

int main(int argc, char** argv) {
  int depth = 9;
  bool plain = true;
  bool search_only = false;
  bool table_only = false;
  bool rules_only = false;
  bool signature = false;
  const char* expected_signature = nullptr;
  // Unknown arguments are ignored, and the last --depth= wins. The numbers 18 and 8 are the
  // lengths of the option prefixes, so the text after the equals sign starts at that offset.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-plain") == 0) plain = false;
    else if (std::strcmp(argv[i], "--rules-only") == 0) rules_only = true;
    else if (std::strcmp(argv[i], "--search-only") == 0) {
      search_only = true;
      plain = false;
    } else if (std::strcmp(argv[i], "--table-only") == 0) {
      table_only = true;
    } else if (std::strcmp(argv[i], "--signature") == 0) {
      signature = true;
    } else if (std::strncmp(argv[i], "--check-signature=", 18) == 0) {
      signature = true;
      expected_signature = argv[i] + 18;
    } else if (std::strncmp(argv[i], "--depth=", 8) == 0) {
      depth = std::atoi(argv[i] + 8);
    }
  }
  // The signature comes before every other mode and skips the kernel line. After it, search-only
  // wins over table-only, and table-only over rules-only.
  if (signature) return check_signature(depth, expected_signature);
  std::printf("kernel: %s (runnable:", active_kernel().name);
  for (const Kernel* k : runnable_kernels()) std::printf(" %s", k->name);
  std::printf("); one core\n");
  if (search_only) {
    bench_search(depth, false);
    return 0;
  }
  if (table_only) {
    bench::bench_table();
    bench_files(4000000);
    return 0;
  }
  if (rules_only) {  // the figures of the move rules and the evaluation alone
    bench_evaluate();
    bench_perft(11);
    return 0;
  }
  bench_evaluate();
  bench_search(depth, plain);
  bench_perft(11);
  bench::bench_table();
  bench_files(4000000);
  return 0;
}
