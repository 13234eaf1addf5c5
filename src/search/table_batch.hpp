// Entries staged for TranspositionTable::put_batch and put_some: copies of what
// a loader has decoded, so that nothing of the table is held while the loader
// goes on reading (a signal handler run between reads may load or empty the
// table). put_some sorts the staged records out by segment and leaves them
// waiting there until a segment has gathered a share worth merging in one walk
// (see put_some); put_batch puts whatever waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

  // A segment's share: the entries it gathers before put_some merges them in.
  static constexpr size_t DEFAULT_SHARE = 4096;

  explicit TableBatch(size_t records = DEFAULT_RECORDS, size_t share = DEFAULT_SHARE)
      : limit_(records ? records : 1), share_(share ? share : 1) {}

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
  bool empty() const { return size() == 0; }
  // The entries staged and not put yet, waiting by segment included.
  size_t size() const { return records_.size() + waiting_; }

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

  static constexpr size_t SEGMENTS = 256;  // the table's; checked there

  void empty_out() {
    records_.clear();
    far_moves_.clear();
    for (uint32_t& n : waiting_by_segment_) n = 0;
    waiting_ = 0;
  }

  size_t limit_;
  // Enough that a merge walks a segment once for many entries instead of
  // missing the cache once an entry; 4096 a segment are 32 MB in all at most,
  // touched only as they fill.
  size_t share_;
  std::vector<Staged> records_;
  // Hashed records by segment, share_ places each, in the order staged;
  // allocated when first needed and not zeroed, so that only the places taken
  // cost memory.
  std::unique_ptr<Staged[]> waiting_records_;
  uint32_t waiting_by_segment_[SEGMENTS] = {};
  size_t waiting_ = 0;
  std::vector<Staged> sorted_;  // the staged records by segment; scratch, kept for the next batch
  std::vector<Staged> spare_;  // a settling segment's scratch
  std::vector<Move> far_moves_;
};

}  // namespace flipcore
