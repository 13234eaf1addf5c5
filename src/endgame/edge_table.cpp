#include "endgame/edge_table.hpp"

#include <vector>

namespace flipcore::endgame {
namespace {

// The discs along the edge that `own` turns over by playing on square x.
int edge_flips(int own, int opp, int x) {
  int flips = 0;
  for (int way : {1, -1}) {
    int run = 0;
    int s = x + way;
    while (s >= 0 && s < 8 && (opp >> s & 1)) {
      run |= 1 << s;
      s += way;
    }
    if (run && s >= 0 && s < 8 && (own >> s & 1)) flips |= run;
  }
  return flips;
}

class EdgeTable {
 public:
  EdgeTable() : stable_(65536), known_(65536) {}

  // Own's stable discs: those still own's in every position the edge can reach.
  uint8_t stable(int own, int opp) {
    const int index = own * 256 + opp;
    if (known_[index]) return stable_[index];
    int result = own;
    const int empty = ~(own | opp) & 0xFF;
    for (int x = 0; x < 8 && result; ++x) {
      if (!(empty >> x & 1)) continue;
      const int by_own = edge_flips(own, opp, x);
      result &= stable(own | by_own | 1 << x, opp & ~by_own);
      const int by_opp = edge_flips(opp, own, x);
      result &= stable(own & ~by_opp, opp | by_opp | 1 << x);
    }
    known_[index] = 1;
    return stable_[index] = static_cast<uint8_t>(result);
  }

  const uint8_t* fill() {
    for (int own = 0; own < 256; ++own)
      for (int opp = 0; opp < 256; ++opp)
        if (!(own & opp)) stable(own, opp);
    return stable_.data();
  }

 private:
  std::vector<uint8_t> stable_;
  std::vector<uint8_t> known_;
};

}  // namespace

const uint8_t* edge_stable_table() {
  static EdgeTable table;
  static const uint8_t* filled = table.fill();
  return filled;
}

}  // namespace flipcore::endgame
