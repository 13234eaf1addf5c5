// Entries staged for TranspositionTable::put_batch: copies of what a loader has
// decoded, so that nothing of the table is held while the loader goes on reading
// (a signal handler run between reads may load or empty the table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "rules/board.hpp"
#include "search/position_key.hpp"

namespace flipcore {

class TableBatch {
 public:
  static constexpr size_t DEFAULT_RECORDS = size_t{1} << 14;
  // Moves of lists that do not pack (long or off the board) kept before the
  // batch counts as full, so that its memory stays bounded whatever the records.
  static constexpr size_t FAR_MOVES = size_t{1} << 20;

  explicit TableBatch(size_t records = DEFAULT_RECORDS) : limit_(records ? records : 1) {}

  // Stages an entry; put_batch gives it the effect of put(key, ...) in the
  // order staged.
  void add(PositionKey key, double value, uint8_t flag, int32_t depth, const Move* moves,
           uint32_t count) {
    Staged s{key, value, depth, 0, count, flag, count <= PACKED_MOVES};
    for (uint32_t i = 0; s.packed && i < count; ++i)
      s.packed = moves[i].col >= 0 && moves[i].col < 8 && moves[i].row >= 0 && moves[i].row < 8;
    if (s.packed) {
      for (uint32_t i = 0; i < count; ++i)
        s.moves |= static_cast<uint32_t>(square_of(moves[i].col, moves[i].row)) << (6 * i);
    } else {
      if (far_moves_.size() + count > UINT32_MAX) throw std::bad_alloc();
      s.moves = static_cast<uint32_t>(far_moves_.size());
      far_moves_.insert(far_moves_.end(), moves, moves + count);
    }
    records_.push_back(s);
  }

  bool full() const { return records_.size() >= limit_ || far_moves_.size() >= FAR_MOVES; }
  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }

 private:
  friend class TranspositionTable;
  static constexpr uint32_t PACKED_MOVES = 4;

  struct Staged {
    uint64_t key;  // the position key; put_batch turns it into the index hash
    double value;
    int32_t depth;
    uint32_t
        moves;  // packed: 6-bit square numbers, the first lowest; else an index into far_moves_
    uint32_t count;
    uint8_t flag;
    bool packed;
  };

  void empty_out() {
    records_.clear();
    far_moves_.clear();
  }

  size_t limit_;
  std::vector<Staged> records_;
  std::vector<Staged> sorted_;  // put_batch's scratch, kept for the next batch
  std::vector<Move> far_moves_;
};

}  // namespace flipcore
