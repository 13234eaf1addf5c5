#include <gtest/gtest.h>

#include <random>

#include "helpers.hpp"
#include "rules/evaluate.hpp"
#include "rules/moves.hpp"
#include "search/keys.hpp"

namespace flipcore {
namespace {

using testing::board_with;

class Keys : public ::testing::Test {
 protected:
  void SetUp() override { testing::random_keys(42); }
};

TEST_F(Keys, FromScratch) {
  EXPECT_EQ(position_key(Board{}, 1), K1);
  EXPECT_EQ(position_key(Board{}, 2), K2);
  EXPECT_EQ(position_key(Board{}, 0), K2);
  const Board one = board_with({{2, 5, 1}});
  EXPECT_EQ(position_key(one, 1), K1 ^ Z1[42]);
  EXPECT_EQ(position_key(one, 2), K2 ^ Z1[42]);
  EXPECT_EQ(position_key(board_with({{2, 5, 1}, {0, 0, 3}, {1, 0, -1}}), 1), K1 ^ Z1[42]);
}

TEST_F(Keys, AfterAMove) {
  const uint64_t flips = uint64_t{1} << 28;
  EXPECT_EQ(key_after_move(77, 1, 20, flips), 77 ^ Z1[20] ^ Z2[28] ^ Z1[28] ^ K1 ^ K2);
  EXPECT_EQ(key_after_move(77, 2, 20, flips), 77 ^ Z2[20] ^ Z1[28] ^ Z2[28] ^ K1 ^ K2);
  EXPECT_EQ(key_after_move(key_after_move(77, 1, 20, flips), 1, 20, flips), 77u);
}

// Along random games the incremental key always equals the key from scratch.
TEST_F(Keys, IncrementalKeysFollowRandomGames) {
  std::mt19937 rng(3);
  for (int game = 0; game < 200; ++game) {
    Discs d = discs_of(testing::start_board());
    int32_t side = 1;
    PositionKey key = position_key(d, side);
    for (int ply = 0; ply < 60; ++ply) {
      uint64_t legal = mobility_mask(d, side);
      if (!legal) break;  // a new key would need a pass
      for (int skip = static_cast<int>(rng() % static_cast<unsigned>(popcount(legal))); skip > 0;
           --skip)
        legal &= legal - 1;
      const MoveOutcome out = try_move(d, side, lowest_square(legal), key);
      ASSERT_TRUE(out.legal);
      side = opponent_of(side);
      key = out.key;
      ASSERT_EQ(key, position_key(d, side)) << "game " << game << " ply " << ply;
    }
  }
}

TEST(ZeroKeys, EveryPositionSharesKeyZero) {
  testing::zero_keys();
  Discs d = discs_of(testing::start_board());
  EXPECT_EQ(position_key(d, 1), 0u);
  EXPECT_EQ(try_move(d, 1, square_of(3, 2), 0).key, 0u);
}

}  // namespace
}  // namespace flipcore
