/*
 * Draws the global keys from a seeded generator, also when a load fails.
 */
#include <random>

#include "persist/ai_data.hpp"
#include "search/keys.hpp"

namespace flipcore {

void fill_keys_from_seed(uint32_t seed) {
  std::mt19937_64 engine(seed);
  // Z1 and Z2 draw alternately; another order gives other keys for the same seed.
  for (int q = 0; q < SQUARES; ++q) {
    Z1[q] = engine();
    Z2[q] = engine();
  }
  K1 = engine();
  K2 = engine();
}

void generate_fresh_keys() {
  std::random_device source;
  fill_keys_from_seed(static_cast<uint32_t>(source()));
}

void init_ai_data(TranspositionTable& table, const std::string& path, InterruptPoll interrupted) {
  if (!load_ai_data(table, path, interrupted)) {
    // Records kept from a partial load belong to the replaced keys, so they go too.
    generate_fresh_keys();
    table.clear();
  }
}

}  // namespace flipcore
