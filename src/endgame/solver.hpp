// The exact endgame solver's interface: the final margin of a position under
// perfect play, with passes (a side without a move passes; two passes in a row
// end the game) and the empty squares of a finished game given to its winner.
//
// The search code (search.cpp) is compiled once per instruction set, as the
// engine's kernels are, and dispatch.cpp chooses the best this processor runs.
// Everything here is from the side to move's view: `own` moves next.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace flipcore::endgame {

// The square of a pass in a line of play.
constexpr int PASS = 64;

// Asked every so many nodes whether the search may go on (the clock, Ctrl-C).
// A "no" unwinds the search by throwing Stopped.
class Poller {
 public:
  virtual ~Poller() = default;
  virtual bool keep_going() = 0;
};

struct Stopped {};

struct Solution {
  int margin = 0;                             // own discs - opponent discs at the end
  std::vector<int> best;                      // every move of that margin (none: pass or end)
  std::vector<int> pv;                        // a line of best play to the end, PASS for a pass
  std::vector<std::pair<int, int>> values;    // with all_moves: each legal move and its margin
  uint64_t nodes = 0;
};

struct Kernel {
  const char* name;
  Solution (*solve)(uint64_t own, uint64_t opp, bool all_moves, Poller& poller);
};

// The kernels this processor can run, portable first, fastest last.
std::vector<const Kernel*> runnable_kernels();
// The fastest, or the one FLIPCORE_KERNEL names.
const Kernel& active_kernel();

}  // namespace flipcore::endgame
