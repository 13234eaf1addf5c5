/*
 * Checks the XOR keys that identify a position: a word for each disc on its square plus one word
 * for the side to move. Keys built from scratch are first pinned against hand-made XORs, then
 * serve as the reference for the incremental updates, after single moves and along random games.
 * Further tests fix the order in which a seed's random draws fill a key set, and what the all-zero
 * set gives. Fixed seeds make failures repeatable, except where fresh keys are drawn.
 */
#include <gtest/gtest.h>

#include <random>

#include "helpers.hpp"
#include "rules/evaluate.hpp"
#include "rules/moves.hpp"
#include "search/keys.hpp"
#include "search/try_move.hpp"

namespace flipcore {
namespace {

using testing::board_with;

class Keys : public ::testing::Test {
 protected:
  // Must stay declared before the four members below: members are initialised in declaration
  // order, and those read from it, Z1 and Z2 as pointers into its arrays.
  const KeySet keys = keys_from_seed(42);
  const uint64_t* Z1 = keys.z1;
  const uint64_t* Z2 = keys.z2;
  const uint64_t K1 = keys.k1;
  const uint64_t K2 = keys.k2;
};

TEST_F(Keys, FromScratch) {
  EXPECT_EQ(position_key(keys, Board{}, 1), K1);
  EXPECT_EQ(position_key(keys, Board{}, 2), K2);
  // Side 0 is keyed like side 2.
  EXPECT_EQ(position_key(keys, Board{}, 0), K2);
  const Board one = board_with({{2, 5, 1}});
  // Column 2, row 5 is square 5 * 8 + 2 = 42.
  EXPECT_EQ(position_key(keys, one, 1), K1 ^ Z1[42]);
  EXPECT_EQ(position_key(keys, one, 2), K2 ^ Z1[42]);
  // The stray cells 3 and -1 add nothing to the key.
  EXPECT_EQ(position_key(keys, board_with({{2, 5, 1}, {0, 0, 3}, {1, 0, -1}}), 1), K1 ^ Z1[42]);
}

TEST_F(Keys, AfterAMove) {
  const uint64_t flips = uint64_t{1} << 28;
  // The flipped disc on 28 leaves one table and enters the other, so both its words are XORed in;
  // K1 ^ K2 swaps the side.
  EXPECT_EQ(key_after_move(keys, 77, 1, 20, flips), 77 ^ Z1[20] ^ Z2[28] ^ Z1[28] ^ K1 ^ K2);
  EXPECT_EQ(key_after_move(keys, 77, 2, 20, flips), 77 ^ Z2[20] ^ Z1[28] ^ Z2[28] ^ K1 ^ K2);
  // XOR undoes itself, so the same move applied twice returns the parent key.
  EXPECT_EQ(key_after_move(keys, key_after_move(keys, 77, 1, 20, flips), 1, 20, flips), 77u);
}

// The search takes a flip mask's part of a key eight bytes at a time: masks of
// every density, both movers, and the all-zero key set must give what the
// square-by-square walk gives.
TEST_F(Keys, FlipKeysGiveTheWalksKeys) {
  std::mt19937_64 rng(11);
  for (const KeySet& set : {keys, KeySet{}, keys_from_seed(7)}) {
    const FlipKeys flip_keys = flip_keys_of(set);
    for (int round = 0; round < 2000; ++round) {
      uint64_t flips = rng();
      for (int thin = round % 4; thin > 0; --thin) flips &= rng();  // sparse masks too
      // Random draws practically never give the extremes: round 0 tests the empty mask, round 97
      // the full one.
      if (round % 97 == 0) flips = round % 2 ? ~uint64_t{0} : 0;
      const int square = static_cast<int>(rng() % 64);
      const PositionKey parent = rng();
      for (int32_t mover : {1, 2}) {
        EXPECT_EQ(key_after_move(set, flip_keys, parent, mover, square, flips),
                  key_after_move(set, parent, mover, square, flips))
            << std::hex << flips << " " << square << " " << mover;
      }
    }
  }
}

// Along random games the incremental key always equals the key from scratch.
TEST_F(Keys, IncrementalKeysFollowRandomGames) {
  std::mt19937 rng(3);
  for (int game = 0; game < 200; ++game) {
    Discs d = discs_of(testing::start_board());
    int32_t side = 1;
    PositionKey key = position_key(keys, d, side);
    for (int ply = 0; ply < 60; ++ply) {
      uint64_t legal = mobility_mask(d, side);
      if (!legal) break;  // a new key would need a pass
      // Clears the lowest set bit skip times, so that lowest_square picks a random legal move:
      // 0b10110 with skip 2 leaves 0b10000, square 4.
      for (int skip = static_cast<int>(rng() % static_cast<unsigned>(popcount(legal))); skip > 0;
           --skip)
        legal &= legal - 1;
      const MoveOutcome out = try_move(keys, d, side, lowest_square(legal), key);
      ASSERT_TRUE(out.legal);
      side = opponent_of(side);
      key = out.key;
      // try_move has already changed d, and side must have been switched too, since the key
      // includes the side to move.
      ASSERT_EQ(key, position_key(keys, d, side)) << "game " << game << " ply " << ply;
    }
  }
}

TEST(FreshKeys, MersenneTwisterKnownValue) {
  std::mt19937_64 engine;  // default seed 5489
  engine.discard(9999);
  EXPECT_EQ(engine(), 9981545732273789042ULL);
}

TEST(FreshKeys, FillAlternatesBetweenTheDiscTables) {
  const KeySet keys = keys_from_seed(2024);
  std::mt19937_64 engine(2024);
  // Each engine() call advances the stream, so these checks must run in the order of the fill.
  for (int q = 0; q < 64; ++q) {
    EXPECT_EQ(keys.z1[q], engine()) << q;
    EXPECT_EQ(keys.z2[q], engine()) << q;
  }
  EXPECT_EQ(keys.k1, engine());
  EXPECT_EQ(keys.k2, engine());
}

TEST(FreshKeys, TwoDrawsDiffer) {
  const KeySet first = fresh_keys();
  const KeySet second = fresh_keys();
  EXPECT_NE(first.k1 ^ first.z1[0], second.k1 ^ second.z1[0]);
}

TEST(ZeroKeys, EveryPositionSharesKeyZero) {
  const KeySet zero{};
  Discs d = discs_of(testing::start_board());
  EXPECT_EQ(position_key(zero, d, 1), 0u);
  EXPECT_EQ(try_move(zero, d, 1, square_of(3, 2), 0).key, 0u);
}

}  // namespace
}  // namespace flipcore
