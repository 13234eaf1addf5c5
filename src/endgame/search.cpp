// The exact endgame search, compiled once per instruction set.
//
// Negamax alpha-beta on bitboards, fail-soft, in layers by the number of empty
// squares:
//  - many empties: principal variation search (the first move with the
//    window, the rest with a null window, re-searched when they beat it), a
//    transposition table holding bounds and best moves (whose entries for the
//    children are read before any child is searched), move order by a
//    shallow search on mobility and square weights while many empties
//    remain and fastest-first (fewest opponent replies first) below that,
//    and a stability cut-off: the opponent's stable discs cap the margin;
//  - a few empties: plain alpha-beta without the table or move sorting,
//    trying moves in quadrants with an odd number of empties first (parity);
//  - the last four empties: unrolled, on the empty squares themselves, with
//    no move generation.
// Every margin is even (the winner takes the empties, so the two sides' discs
// sum to 64), which the root uses: a window (v - 1, v + 1) holds only v, so
// one search tells a move below the best, equal to it (a tie) or above it.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "endgame/solver.hpp"
#include "endgame/stability.hpp"
#include "rules/bitboard.hpp"
#include "rules/evaluate.hpp"
#include "rules/flips.hpp"
#include "rules/legal_moves.hpp"

#ifndef FLIPCORE_KERNEL_NAME
#error "a kernel is compiled with FLIPCORE_KERNEL_NAME (and FLIPCORE_ISA) defined"
#endif

namespace flipcore::endgame {
FLIPCORE_ISA_BEGIN
namespace {

constexpr int INF = 127;
// Up to this many empties the search uses no table and no move sorting. (On
// FFO #41-#47, 5 halves the nodes but not the time; 7 takes a fifth more nodes.)
constexpr int SHALLOW_EMPTIES = 6;
// Nodes between two polls: about a twentieth of a second.
constexpr uint64_t POLL_NODES = uint64_t{1} << 20;
constexpr uint64_t CORNERS = 0x8100000000000081ULL;
// From this many empties on, the children's table entries are read before any
// is searched, for a cut-off without a search (enhanced transposition cut-off).
constexpr int ETC_EMPTIES = 10;
// The table has 2^(empties + 6) entries of 24 bytes, at most 2^19 (12 MB): on
// FFO #45 and #48, 2^20 or 2^22 entries save under 5% of the nodes and cost
// a tenth more time in cache misses.
constexpr int TABLE_BITS = 19;

constexpr uint64_t QUADRANTS[4] = {0x000000000F0F0F0FULL, 0x00000000F0F0F0F0ULL,
                                   0x0F0F0F0F00000000ULL, 0xF0F0F0F000000000ULL};

inline int quadrant_of(int square) { return (square >> 5 & 1) * 2 + (square >> 2 & 1); }

// The squares of the quadrants whose bits are set in `parity`.
struct ParityMasks {
  uint64_t squares[16];
};

constexpr ParityMasks make_parity_masks() {
  ParityMasks masks{};
  for (int p = 0; p < 16; ++p)
    for (int q = 0; q < 4; ++q)
      if (p >> q & 1) masks.squares[p] |= QUADRANTS[q];
  return masks;
}

constexpr ParityMasks PARITY_MASKS = make_parity_masks();

// Bit q set when quadrant q holds an odd number of the `empty` squares.
inline int parity_of(uint64_t empty) {
  int parity = 0;
  for (int q = 0; q < 4; ++q) parity |= (popcount(empty & QUADRANTS[q]) & 1) << q;
  return parity;
}

inline uint64_t bit(int square) { return uint64_t{1} << square; }

// The margin of a finished game, the empties to the winner.
inline int final_margin(uint64_t own, uint64_t opp) {
  const int mine = popcount(own), theirs = popcount(opp);
  const int difference = mine - theirs;
  const int empties = 64 - mine - theirs;
  return difference > 0 ? difference + empties : difference < 0 ? difference - empties : 0;
}

// Bounds and best move of a position, keyed by the whole position.
struct Entry {
  uint64_t own;
  uint64_t opp;
  int8_t lower;
  int8_t upper;
  uint8_t move;
  uint8_t empties;
};

// Two slots a position may take: the first kept for the position with more
// empties (costlier to search again), the second for the newest.
class Table {
 public:
  explicit Table(int bits)
      : mask_((uint64_t{1} << bits) - 2),
        shift_(64 - bits),
        entries_(static_cast<Entry*>(std::calloc(size_t{1} << bits, sizeof(Entry)))) {
    if (!entries_) throw std::bad_alloc();
  }

  const Entry* find(uint64_t own, uint64_t opp) const {
    Entry* slot = home(own, opp);
    if (slot[0].own == own && slot[0].opp == opp) return &slot[0];
    if (slot[1].own == own && slot[1].opp == opp) return &slot[1];
    return nullptr;
  }

  void store(uint64_t own, uint64_t opp, int empties, int lower, int upper, int move) {
    Entry* slot = home(own, opp);
    Entry* e;
    if (slot[0].own == own && slot[0].opp == opp) {
      e = &slot[0];
    } else if (slot[1].own == own && slot[1].opp == opp) {
      e = &slot[1];
    } else {
      e = empties >= slot[0].empties ? &slot[0] : &slot[1];
      if (e == &slot[0]) slot[1] = slot[0];
      *e = Entry{own, opp, -64, 64, PASS, static_cast<uint8_t>(empties)};
    }
    e->lower = static_cast<int8_t>(std::max<int>(e->lower, lower));
    e->upper = static_cast<int8_t>(std::min<int>(e->upper, upper));
    e->move = static_cast<uint8_t>(move);
  }

 private:
  Entry* home(uint64_t own, uint64_t opp) const {
    uint64_t h =
        own * 0x9E3779B97F4A7C15ULL ^ (opp + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 31;
    h *= 0xD6E8FEB86659FD93ULL;
    return &entries_[(h >> shift_) & mask_];
  }

  struct Free {
    void operator()(Entry* p) const { std::free(p); }
  };
  uint64_t mask_;
  int shift_;
  std::unique_ptr<Entry[], Free> entries_;
};

// Children with at least this many empties are ordered by a rough search, one
// ply deeper for every two more empties, at most four: fastest-first alone
// there takes about twice the nodes on FFO #40-#47; starting at 16 or 13
// empties, or a ply deeper every one or three empties, takes 5-15% more.
constexpr int PROBE_EMPTIES = 15;
constexpr int PROBE_MAX_DEPTH = 4;
// The rough score's weight of a move of mobility against the square weights
// (8 or 32 take a third or a tenth more nodes).
constexpr int ROUGH_MOBILITY = 16;
// A rough score for ordering moves where many empties remain: mobility and
// the square weights, from own's view.
inline int rough_score(uint64_t own, uint64_t opp) {
  const uint64_t empty = ~(own | opp);
  const MovePair moves = legal_moves_pair(own, opp, opp, own, empty);
  return ROUGH_MOBILITY * (popcount(moves.first) - popcount(moves.second)) +
         weight_difference(own, opp);
}

// A shallow alpha-beta search on the rough score.
inline int rough_search(uint64_t own, uint64_t opp, int depth, int alpha, int beta) {
  if (depth == 0) return rough_score(own, opp);
  const uint64_t empty = ~(own | opp);
  uint64_t moves = legal_moves(own, opp, empty);
  if (!moves) return rough_score(own, opp);
  int best = -1000000;
  for (; moves; moves &= moves - 1) {
    const int square = lowest_square(moves);
    const uint64_t flips = flip_mask(own, opp, square);
    const int v = -rough_search(opp & ~flips, own | flips | (uint64_t{1} << square), depth - 1,
                                -beta, -std::max(alpha, best));
    if (v > best) {
      best = v;
      if (best >= beta) break;
    }
  }
  return best;
}

struct Candidate {
  int square;
  uint64_t flips;
  int order;  // lower first
};

class Search {
 public:
  Search(int empties, Poller& poller)
      : table_(std::clamp(empties + 6, 10, TABLE_BITS)),
        stable_(edge_stable_table()),
        poller_(poller) {}

  uint64_t nodes() const { return nodes_; }
  const Table& table() const { return table_; }

  // The exact margin when it lies in (alpha, beta); otherwise a bound on the
  // side it fell (fail-soft).
  int solve(uint64_t own, uint64_t opp, int alpha, int beta) {
    const uint64_t empty = ~(own | opp);
    const int empties = popcount(empty);
    if (empties > SHALLOW_EMPTIES) return deep(own, opp, alpha, beta, empties);
    if (empties > 4) return shallow(own, opp, alpha, beta, empties, parity_of(empty));
    int squares[4];
    uint64_t rest = empty;
    for (int i = 0; i < empties; ++i, rest &= rest - 1) squares[i] = lowest_square(rest);
    switch (empties) {
      case 4:
        return last4(own, opp, alpha, beta, squares, parity_of(empty));
      case 3:
        return last3(own, opp, alpha, beta, squares[0], squares[1], squares[2]);
      case 2:
        return last2(own, opp, alpha, beta, squares[0], squares[1]);
      case 1:
        return last1(own, opp, squares[0]);
      default:
        ++nodes_;
        return final_margin(own, opp);
    }
  }

  // The moves of own in the order the deep search tries them: the table's move
  // first, then by the rough search where many empties remain, elsewhere by
  // the opponent's replies, corners counted twice (fastest first).
  int order_moves(uint64_t own, uint64_t opp, uint64_t moves, Candidate* list) {
    const Entry* entry = table_.find(own, opp);
    const int hinted = entry ? entry->move : PASS;
    int count = 0;
    for (; moves; moves &= moves - 1) {
      const int square = lowest_square(moves);
      const uint64_t flips = flip_mask(own, opp, square);
      const uint64_t next_own = opp & ~flips;
      const uint64_t next_opp = own | flips | bit(square);
      int order;
      const int empties = popcount(~(next_own | next_opp));
      if (empties >= PROBE_EMPTIES) {
        const int depth = std::min((empties - PROBE_EMPTIES) / 2, PROBE_MAX_DEPTH);
        order = rough_search(next_own, next_opp, depth, -1000000, 1000000);
      } else {
        const uint64_t replies = legal_moves(next_own, next_opp, ~(next_own | next_opp));
        order = (popcount(replies) + popcount(replies & CORNERS)) * 16;
        if (bit(square) & CORNERS) order -= 8;
      }
      if (square == hinted) order = -10000000;
      list[count++] = {square, flips, order};
    }
    std::sort(list, list + count,
              [](const Candidate& a, const Candidate& b) { return a.order < b.order; });
    return count;
  }

 private:
  void count_deep_node() {
    if (++nodes_ >= next_poll_) {
      next_poll_ = nodes_ + POLL_NODES;
      if (!poller_.keep_going()) throw Stopped{};
    }
  }

  int deep(uint64_t own, uint64_t opp, int alpha, int beta, int empties) {
    count_deep_node();
    const Entry* entry = table_.find(own, opp);
    if (entry) {
      if (entry->lower >= beta) return entry->lower;
      if (entry->upper <= alpha) return entry->upper;
      if (entry->lower == entry->upper) return entry->lower;
    }
    // The opponent keeps its stable discs. Only worth computing when it has
    // enough discs for that cap to reach alpha, and after the table, whose
    // cut-offs cost less (before it, on FFO #41-#47, it cost a fifth more time).
    if (popcount(opp) * 2 >= 64 - alpha) {
      const int upper = 64 - 2 * popcount(stable_discs(stable_, opp, own));
      if (upper <= alpha) return upper;
    }
    const uint64_t empty = ~(own | opp);
    const uint64_t moves = legal_moves(own, opp, empty);
    if (!moves) {
      if (legal_moves(opp, own, empty)) return -deep(opp, own, -beta, -alpha, empties);
      return final_margin(own, opp);
    }
    Candidate list[32];
    const int count = order_moves(own, opp, moves, list);
    if (empties >= ETC_EMPTIES) {
      for (int i = 0; i < count; ++i) {
        const Candidate& c = list[i];
        const Entry* child = table_.find(opp & ~c.flips, own | c.flips | bit(c.square));
        if (child && -child->upper >= beta) return -child->upper;
      }
    }
    int best = -INF, best_move = PASS, a = alpha;
    for (int i = 0; i < count; ++i) {
      const Candidate& c = list[i];
      const uint64_t next_own = opp & ~c.flips;
      const uint64_t next_opp = own | c.flips | bit(c.square);
      int value;
      if (i == 0) {
        value = -solve(next_own, next_opp, -beta, -a);
      } else {
        value = -solve(next_own, next_opp, -a - 1, -a);
        if (value > a && value < beta) value = -solve(next_own, next_opp, -beta, -a);
      }
      if (value > best) {
        best = value;
        best_move = c.square;
        if (value > a) {
          a = value;
          if (a >= beta) break;
        }
      }
    }
    table_.store(own, opp, empties, best > alpha ? best : -64, best < beta ? best : 64, best_move);
    return best;
  }

  // The side to move has no move here: the opponent plays, or the game ends.
  template <typename Continue>
  int pass_or_end(uint64_t own, uint64_t opp, uint64_t opp_moves, Continue&& go_on) {
    if (opp_moves) return -go_on();
    return final_margin(own, opp);
  }

  int shallow(uint64_t own, uint64_t opp, int alpha, int beta, int empties, int parity) {
    ++nodes_;
    const uint64_t empty = ~(own | opp);
    const uint64_t moves = legal_moves(own, opp, empty);
    if (!moves) {
      return pass_or_end(own, opp, legal_moves(opp, own, empty),
                         [&] { return shallow(opp, own, -beta, -alpha, empties, parity); });
    }
    int best = -INF;
    const uint64_t odd = PARITY_MASKS.squares[parity];
    for (uint64_t group : {moves & odd, moves & ~odd}) {
      for (; group; group &= group - 1) {
        const int square = lowest_square(group);
        const uint64_t flips = flip_mask(own, opp, square);
        const uint64_t next_own = opp & ~flips;
        const uint64_t next_opp = own | flips | bit(square);
        const int next_parity = parity ^ (1 << quadrant_of(square));
        int value;
        if (empties == 5) {
          int squares[4];
          uint64_t rest = empty & ~bit(square);
          for (int i = 0; i < 4; ++i, rest &= rest - 1) squares[i] = lowest_square(rest);
          value = -last4(next_own, next_opp, -beta, -alpha, squares, next_parity);
        } else {
          value = -shallow(next_own, next_opp, -beta, -alpha, empties - 1, next_parity);
        }
        if (value > best) {
          best = value;
          if (value > alpha) {
            alpha = value;
            if (alpha >= beta) return best;
          }
        }
      }
    }
    return best;
  }

  // Four empties, the squares in odd quadrants first: sorted here, once.
  int last4(uint64_t own, uint64_t opp, int alpha, int beta, const int* squares, int parity) {
    int s[4];
    int n = 0;
    for (int i = 0; i < 4; ++i)
      if (parity >> quadrant_of(squares[i]) & 1) s[n++] = squares[i];
    for (int i = 0; i < 4; ++i)
      if (!(parity >> quadrant_of(squares[i]) & 1)) s[n++] = squares[i];
    return last4_ordered(own, opp, alpha, beta, s[0], s[1], s[2], s[3]);
  }

  int last4_ordered(uint64_t own, uint64_t opp, int alpha, int beta, int x1, int x2, int x3,
                    int x4) {
    ++nodes_;
    int best = -INF;
    uint64_t flips;
    if ((flips = flip_mask(own, opp, x1))) {
      best = -last3(opp & ~flips, own | flips | bit(x1), -beta, -alpha, x2, x3, x4);
      if (best >= beta) return best;
    }
    if ((flips = flip_mask(own, opp, x2))) {
      const int v =
          -last3(opp & ~flips, own | flips | bit(x2), -beta, -std::max(alpha, best), x1, x3, x4);
      if (v > best) best = v;
      if (best >= beta) return best;
    }
    if ((flips = flip_mask(own, opp, x3))) {
      const int v =
          -last3(opp & ~flips, own | flips | bit(x3), -beta, -std::max(alpha, best), x1, x2, x4);
      if (v > best) best = v;
      if (best >= beta) return best;
    }
    if ((flips = flip_mask(own, opp, x4))) {
      const int v =
          -last3(opp & ~flips, own | flips | bit(x4), -beta, -std::max(alpha, best), x1, x2, x3);
      if (v > best) best = v;
    }
    if (best != -INF) return best;
    if (flip_mask(opp, own, x1) || flip_mask(opp, own, x2) || flip_mask(opp, own, x3) ||
        flip_mask(opp, own, x4))
      return -last4_ordered(opp, own, -beta, -alpha, x1, x2, x3, x4);
    return final_margin(own, opp);
  }

  int last3(uint64_t own, uint64_t opp, int alpha, int beta, int x1, int x2, int x3) {
    ++nodes_;
    int best = -INF;
    uint64_t flips;
    if ((flips = flip_mask(own, opp, x1))) {
      best = -last2(opp & ~flips, own | flips | bit(x1), -beta, -alpha, x2, x3);
      if (best >= beta) return best;
    }
    if ((flips = flip_mask(own, opp, x2))) {
      const int v =
          -last2(opp & ~flips, own | flips | bit(x2), -beta, -std::max(alpha, best), x1, x3);
      if (v > best) best = v;
      if (best >= beta) return best;
    }
    if ((flips = flip_mask(own, opp, x3))) {
      const int v =
          -last2(opp & ~flips, own | flips | bit(x3), -beta, -std::max(alpha, best), x1, x2);
      if (v > best) best = v;
    }
    if (best != -INF) return best;
    if (flip_mask(opp, own, x1) || flip_mask(opp, own, x2) || flip_mask(opp, own, x3))
      return -last3(opp, own, -beta, -alpha, x1, x2, x3);
    return final_margin(own, opp);
  }

  int last2(uint64_t own, uint64_t opp, int alpha, int beta, int x1, int x2) {
    ++nodes_;
    int best = -INF;
    uint64_t flips;
    if ((flips = flip_mask(own, opp, x1))) {
      best = -last1(opp & ~flips, own | flips | bit(x1), x2);
      if (best >= beta) return best;
    }
    if ((flips = flip_mask(own, opp, x2))) {
      const int v = -last1(opp & ~flips, own | flips | bit(x2), x1);
      if (v > best) best = v;
    }
    if (best != -INF) return best;
    if (flip_mask(opp, own, x1) || flip_mask(opp, own, x2))
      return -last2(opp, own, -beta, -alpha, x1, x2);
    return final_margin(own, opp);
  }

  // One empty: 63 discs on the board, so the margin follows from one count.
  int last1(uint64_t own, uint64_t opp, int x) {
    ++nodes_;
    if (const uint64_t flips = flip_mask(own, opp, x))
      return 2 * (popcount(own) + popcount(flips) + 1) - 64;
    if (const uint64_t flips = flip_mask(opp, own, x))
      return 64 - 2 * (popcount(opp) + popcount(flips) + 1);
    const int difference = 2 * popcount(own) - 63;
    return difference > 0 ? difference + 1 : difference - 1;
  }

  uint64_t nodes_ = 0;
  uint64_t next_poll_ = POLL_NODES;
  Table table_;
  const uint8_t* stable_;
  Poller& poller_;
};

// The exact margin of a position.
int exact(Search& search, uint64_t own, uint64_t opp) { return search.solve(own, opp, -64, 64); }

// Whether playing `flips` at `square` reaches `margin` (which no move beats):
// the opponent's margin there is at most -margin.
bool reaches(Search& search, uint64_t own, uint64_t opp, int square, uint64_t flips, int margin) {
  return -search.solve(opp & ~flips, own | flips | bit(square), -margin, -margin + 1) >= margin;
}

// A line of best play from a position of known margin to the end of the game.
std::vector<int> principal_line(Search& search, uint64_t own, uint64_t opp, int margin) {
  std::vector<int> line;
  for (;;) {
    const uint64_t empty = ~(own | opp);
    const uint64_t moves = legal_moves(own, opp, empty);
    if (!moves) {
      if (!legal_moves(opp, own, empty)) return line;
      line.push_back(PASS);
      std::swap(own, opp);
      margin = -margin;
      continue;
    }
    Candidate list[32];
    const int count = search.order_moves(own, opp, moves, list);
    int i = 0;
    while (i < count - 1 && !reaches(search, own, opp, list[i].square, list[i].flips, margin)) ++i;
    line.push_back(list[i].square);
    const uint64_t next_own = opp & ~list[i].flips;
    opp = own | list[i].flips | bit(list[i].square);
    own = next_own;
    margin = -margin;
  }
}

Solution solve_position(uint64_t own, uint64_t opp, bool all_moves, Poller& poller) {
  Solution solution;
  const uint64_t empty = ~(own | opp);
  Search search(popcount(empty), poller);
  const uint64_t moves = legal_moves(own, opp, empty);
  if (!moves) {
    solution.margin = exact(search, own, opp);
    solution.pv = principal_line(search, own, opp, solution.margin);
    solution.nodes = search.nodes();
    return solution;
  }
  Candidate list[32];
  const int count = search.order_moves(own, opp, moves, list);
  int best = -INF;
  for (int i = 0; i < count; ++i) {
    const Candidate& c = list[i];
    const uint64_t next_own = opp & ~c.flips;
    const uint64_t next_opp = own | c.flips | bit(c.square);
    int value;
    if (all_moves || i == 0) {
      value = -exact(search, next_own, next_opp);
    } else {
      // Below best, best itself, or above it: then searched again for how far.
      value = -search.solve(next_own, next_opp, -best - 1, -best + 1);
      if (value > best) value = -search.solve(next_own, next_opp, -64, -best);
    }
    if (all_moves) solution.values.emplace_back(c.square, value);
    if (value > best) {
      best = value;
      solution.best.clear();
    }
    if (value == best) solution.best.push_back(c.square);
  }
  std::sort(solution.best.begin(), solution.best.end());
  std::sort(solution.values.begin(), solution.values.end());
  solution.margin = best;
  solution.pv = principal_line(search, own, opp, best);
  solution.nodes = search.nodes();
  return solution;
}

}  // namespace

extern const Kernel KERNEL = {FLIPCORE_KERNEL_NAME, solve_position};

FLIPCORE_ISA_END
}  // namespace flipcore::endgame
