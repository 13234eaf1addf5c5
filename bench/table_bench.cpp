// The table alone, filled the way a search fills it: memory per entry as the
// process sees it (resident set growth, at the end and at its worst on the way),
// the cost of a probe and of a store, and the longest pause while it grows.
#include "table_bench.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "search/table.hpp"

namespace bench {
using namespace flipcore;

namespace {

// The window for the probes and the stores: the generated values are finite, so each lies strictly
// inside it.
constexpr double INF = std::numeric_limits<double>::infinity();

// The second field of statm is the resident set in pages, hence the page size as factor. The first
// field is read only to get past it. When the file can't be read or parsed, the result is 0.
uint64_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

// A double holds whole nanoseconds exactly up to 2^53, about 104 days, so differences of two
// readings keep their precision.
double now_ns() {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count());
}

// One node's result as a search leaves it: mostly one best move, sometimes a few,
// a shallow depth and a bound or an exact value.
struct Node {
  // Only the first count squares are in use; the others stay zero. The generator makes at most
  // four.
  uint8_t squares[4];
  uint32_t count;
  int32_t depth;
  double value;
};

// One random word is cut up for all fields, which keeps the generator's share of the timed loops
// small. Of r % 100, 0 to 81 gives one move, 82 to 95 two, and 96 to 99 three or four. Depths run
// from 1 to 8 and values from 0 to 124.9375 in sixteenths.
Node node_like_a_search(std::mt19937_64& rng) {
  Node n{};
  const uint64_t r = rng();
  n.count = r % 100 < 82 ? 1 : r % 100 < 96 ? 2 : 3 + uint32_t(r >> 8) % 2;
  for (uint32_t i = 0; i < n.count; ++i) n.squares[i] = uint8_t((r >> (16 + 6 * i)) % 64);
  n.depth = 1 + int32_t((r >> 48) % 8);
  n.value = double(int64_t(r >> 40) % 2000) / 16.0;
  return n;
}

void fill_and_probe(uint64_t entries) {
  // Gives freed heap pages back to the system first. Pages left from earlier work would otherwise
  // be reused without the resident set growing, and the table would look smaller than it is.
  malloc_trim(0);
  const uint64_t before = resident_bytes();
  auto table = std::make_unique<TranspositionTable>();
  std::mt19937_64 rng(entries);
  std::vector<PositionKey> keys(entries);
  for (PositionKey& k : keys) k = rng();
  const uint64_t keys_bytes = resident_bytes() - before;  // the key list's own pages

  constexpr uint64_t BATCH = 1024;
  double peak = 0, slowest_batch = 0;
  const double start = now_ns();
  for (uint64_t done = 0; done < entries; done += BATCH) {
    // Timed by the batch, since reading the clock for each entry would weigh on the figure. A
    // pause while the table grows shows up as one slow batch.
    const double batch_start = now_ns();
    for (uint64_t i = done; i < std::min(entries, done + BATCH); ++i) {
      const Node n = node_like_a_search(rng);
      double alpha = -INF, beta = INF, value;
      TableCursor at;
      // store takes the cursor that probe filled for the same key, so the two must stay a pair.
      // The window variables are new for each entry, so nothing a probe does to them reaches the
      // next.
      table->probe(keys[i], n.depth, alpha, beta, value, at);
      table->store(at, keys[i], n.value, -INF, INF, n.depth, n.squares, n.count);
    }
    slowest_batch = std::max(slowest_batch, now_ns() - batch_start);
    const uint64_t inserted = std::min(entries, done + BATCH);
    // Sampled every 16384 entries once a quarter is in, because fixed costs would dominate a small
    // count. With 1,000,000 entries the first sample comes at 262,144. The final size is rarely
    // such a multiple, so it is added after the loop.
    if (inserted >= entries / 4 && inserted % (BATCH * 16) == 0)
      peak = std::max(peak, double(resident_bytes() - before - keys_bytes) / double(inserted));
  }
  const double fill_ns = (now_ns() - start) / double(entries);
  const double per_entry = double(resident_bytes() - before - keys_bytes) / double(entries);
  peak = std::max(peak, per_entry);

  // Breaks the link between probe order and insertion order.
  std::shuffle(keys.begin(), keys.end(), rng);
  const uint64_t probes = std::min<uint64_t>(entries, 1000000);
  uint64_t hits = 0;
  double t = now_ns();
  for (uint64_t i = 0; i < probes; ++i) {
    double alpha = -INF, beta = INF, value;
    TableCursor at;
    // Depth 1 is the shallowest that was stored and the window is open, so each of these probes
    // should hit.
    hits += table->probe(keys[i], 1, alpha, beta, value, at);
  }
  const double hit_ns = (now_ns() - t) / double(probes);
  t = now_ns();
  for (uint64_t i = 0; i < probes; ++i) {
    double alpha = -INF, beta = INF, value;
    TableCursor at;
    // Fresh 64-bit keys are practically never in the table. A hit here would also upset the final
    // comparison of hits with probes.
    hits += table->probe(rng(), 1, alpha, beta, value, at);
  }
  const double miss_ns = (now_ns() - t) / double(probes);
  t = now_ns();
  for (uint64_t i = 0; i < probes; ++i) {
    const Node n = node_like_a_search(rng);
    double alpha = -INF, beta = INF, value;
    TableCursor at;
    // Deeper than any stored entry, whose depth is at most 8, so the probe finds the key without
    // an answer deep enough and the store goes over the old entry.
    table->probe(keys[i], 99, alpha, beta, value, at);
    table->store(at, keys[i], n.value, -INF, INF, n.depth, n.squares, n.count);
  }
  const double replace_ns = (now_ns() - t) / double(probes);
  std::printf("table, %llu entries filled as a search fills it:\n", (unsigned long long)entries);
  std::printf(
      "  memory                %.1f bytes per entry (resident growth), %.1f at worst while"
      " growing, %.1f counted by the table\n",
      per_entry, peak, double(table->memory_bytes()) / double(entries));
  std::printf("  probe + store         %.1f ns per new entry; slowest 1024 of them %.0f us\n",
              fill_ns, slowest_batch / 1000);
  std::printf(
      "  probe                 %.1f ns hit, %.1f ns miss; probe + store over an entry"
      " %.1f ns%s\n",
      hit_ns, miss_ns, replace_ns, hits == probes ? "" : "  (HITS MISSING)");
}

}  // namespace

void bench_table() {
  // The first table is freed on return, before the second run takes its own baseline.
  fill_and_probe(1000000);
  fill_and_probe(4000000);
}

}  // namespace bench
