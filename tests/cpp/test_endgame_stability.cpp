// The endgame solver's stable discs: a disc it calls stable must keep its
// colour in every continuation. Checked on positions of random games, each
// followed by many random continuations to the end (passes included), and on
// boards whose answer is plain.
#include <gtest/gtest.h>

#include <random>

#include "endgame/edge_table.hpp"
#include "endgame/stability.hpp"
#include "rules/bitboard.hpp"
#include "rules/flips.hpp"
#include "rules/legal_moves.hpp"

namespace flipcore::endgame {
namespace {

struct Game {
  uint64_t black;
  uint64_t white;
  bool black_to_move;
};

// One random legal move, or a pass; false when the game is over.
bool random_step(Game& g, std::mt19937_64& rng) {
  uint64_t& own = g.black_to_move ? g.black : g.white;
  uint64_t& opp = g.black_to_move ? g.white : g.black;
  uint64_t moves = legal_moves(own, opp, ~(own | opp));
  if (!moves) {
    if (!legal_moves(opp, own, ~(own | opp))) return false;
    g.black_to_move = !g.black_to_move;
    return true;
  }
  for (int skip = static_cast<int>(rng() % popcount(moves)); skip > 0; --skip) moves &= moves - 1;
  const int square = lowest_square(moves);
  const uint64_t flips = flip_mask(own, opp, square);
  own |= flips | uint64_t{1} << square;
  opp &= ~flips;
  g.black_to_move = !g.black_to_move;
  return true;
}

TEST(EndgameStability, StableDiscsNeverTurnOver) {
  const uint8_t* table = edge_stable_table();
  std::mt19937_64 rng(20270103);
  int stable_seen = 0;
  for (int game = 0; game < 200; ++game) {
    Game g{0x0000000810000000ULL, 0x0000001008000000ULL, true};
    while (random_step(g, rng)) {
      if (rng() % 4) continue;
      const uint64_t stable_black = stable_discs(table, g.black, g.white);
      const uint64_t stable_white = stable_discs(table, g.white, g.black);
      ASSERT_EQ(stable_black & ~g.black, 0u);
      ASSERT_EQ(stable_white & ~g.white, 0u);
      stable_seen += popcount(stable_black | stable_white);
      for (int run = 0; run < 20; ++run) {
        Game c = g;
        while (random_step(c, rng)) {
          ASSERT_EQ(stable_black & ~c.black, 0u) << "game " << game;
          ASSERT_EQ(stable_white & ~c.white, 0u) << "game " << game;
        }
      }
    }
  }
  EXPECT_GT(stable_seen, 1000);  // the games reached positions with stable discs
}

TEST(EndgameStability, PlainBoards) {
  const uint8_t* table = edge_stable_table();
  const struct {
    uint64_t own, opp, stable;
  } cases[] = {
      {0x1ULL, 0x2ULL, 0x1ULL},                     // a corner
      {0x3ULL, 0x4ULL, 0x3ULL},                     // a corner and its neighbour
      {0x2ULL, 0x4ULL, 0x0ULL},                     // beside an empty corner
      {0x00000000000000F0ULL, 0x000000000000000FULL, 0xF0ULL},  // a full edge
      {~0ULL, 0, ~0ULL},                            // a full board
      {0x0000001818000000ULL, 0, 0},                // the centre, alone
  };
  for (const auto& c : cases) EXPECT_EQ(stable_discs(table, c.own, c.opp), c.stable) << c.own;
}

}  // namespace
}  // namespace flipcore::endgame
