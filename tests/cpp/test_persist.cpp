#include <gtest/gtest.h>

#include <random>

#include "persist/ai_data.hpp"
#include "search/keys.hpp"

namespace flipcore {
namespace {

TEST(FreshKeys, MersenneTwisterKnownValue) {
  std::mt19937_64 engine;  // default seed 5489
  engine.discard(9999);
  EXPECT_EQ(engine(), 9981545732273789042ULL);
}

TEST(FreshKeys, FillAlternatesBetweenTheDiscTables) {
  fill_keys_from_seed(2024);
  std::mt19937_64 engine(2024);
  for (int q = 0; q < 64; ++q) {
    EXPECT_EQ(Z1[q], engine()) << q;
    EXPECT_EQ(Z2[q], engine()) << q;
  }
  EXPECT_EQ(K1, engine());
  EXPECT_EQ(K2, engine());
}

TEST(FreshKeys, TwoDrawsDiffer) {
  generate_fresh_keys();
  const uint64_t first = K1 ^ Z1[0];
  generate_fresh_keys();
  EXPECT_NE(first, K1 ^ Z1[0]);
}

}  // namespace
}  // namespace flipcore
