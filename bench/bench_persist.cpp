// The AI data file's save and init rates, and what of them the file layout
// costs apart from the table: the same file parsed into a sink that keeps
// nothing, and the same table encoded into a buffer that goes nowhere.
//
// Usage: flipcore_bench_persist [ENTRIES] [ROUNDS]   (4000000 entries, 3 rounds)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "persist/ai_data.hpp"
#include "search/keys.hpp"

using namespace flipcore;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A table like the ones searches make: random keys, one or two moves each.
void fill(AiData& data, uint64_t entries) {
  std::mt19937_64 rng(1);
  for (uint64_t i = 0; i < entries; ++i) {
    const Move moves[2] = {{int32_t(rng() % 8), int32_t(rng() % 8)},
                           {int32_t(rng() % 8), int32_t(rng() % 8)}};
    put(data.table, rng(), double(rng() % 1000) / 8.0, "ELU"[rng() % 3], 1 + int32_t(rng() % 6),
        moves, 1 + uint32_t(rng() % 2));
  }
}

template <typename Work>
double best_of(int rounds, Work&& work) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const double s = seconds_since(start);
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  AiData data;
  data.keys = keys_from_seed(12345);
  fill(data, entries);

  char path[] = "/tmp/flipcore-bench-persist-XXXXXX";
  ::close(mkstemp(path));
  std::vector<unsigned char> bytes;
  write_ai_data_to_bytes(data, bytes);
  const double mb = double(bytes.size()) / 1e6;

  const double save = best_of(rounds, [&] {
    if (write_ai_data(data, path) != 0) std::printf("save failed\n");
  });
  const double encode = best_of(rounds, [&] {
    bytes.clear();
    write_ai_data_to_bytes(data, bytes);
  });
  bool lost = false;
  const double init = best_of(rounds, [&] {
    AiData loaded;
    init_ai_data(loaded, path);
    lost |= size(loaded.table) != entries;
  });
  const double decode = best_of(rounds, [&] {
    AiData loaded;
    lost |= !load_ai_data_from_bytes(loaded, bytes.data(), bytes.size());
  });
  std::remove(path);

  std::printf("AI data file: %llu entries, %.1f MB, best of %d\n", (unsigned long long)entries, mb,
              rounds);
  std::printf("  save  %6.0f MB/s (%.3f s)   to bytes in memory   %6.0f MB/s (%.3f s)\n",
              mb / save, save, mb / encode, encode);
  std::printf("  init  %6.0f MB/s (%.3f s)   from bytes in memory %6.0f MB/s (%.3f s)%s\n",
              mb / init, init, mb / decode, decode, lost ? "  LOAD LOST ENTRIES" : "");
  return 0;
}
