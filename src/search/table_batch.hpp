// Entries staged for TranspositionTable::put_batch: what a loader decodes,
// hashed and sorted out by segment as it comes, in slot form, and kept until
// the load ends, so that each segment takes all of its entries at once. An
// empty segment (a load into an empty table, the usual case) is then built
// whole: its entries are sorted by hash, the last of each key kept, and laid
// into slots sized for them in one pass; a segment that already holds entries
// takes them in one merge. Segments are sorted out on a few threads, each on
// segments of its own; the table itself is changed on the calling thread only.
//
// Nothing of the table is held while the loader reads (a signal handler run
// between reads may load into the table or empty it), and memory follows the
// records staged: 20 bytes each, in arrays that grow as their segment's records
// arrive. An entry that does not fit a slot (see table.hpp: a flag byte other
// than 'E', 'L', 'U', a depth outside 0..127, more than four moves or one off
// the board) is kept aside whole, with a stand-in in its segment's array that
// keeps its place among the key's records; put_batch puts the stand-ins that
// are the last of their keys one by one.
//
// A load that expects many records (expect) has the pages of its arrays
// faulted in by a thread of its own, a little ahead of the records staged, so
// that the loader does not wait for the kernel at every page.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "search/table.hpp"

namespace flipcore {

class TableBatch {
 public:
  // For `table`: its entries are hashed by its index key.
  explicit TableBatch(const TranspositionTable& table) : index_key_(table.index_key_) {}
  ~TableBatch() { empty_out(); }
  TableBatch(const TableBatch&) = delete;
  TableBatch& operator=(const TableBatch&) = delete;

  // About how many records will be staged (a hint; more or fewer may come).
  void expect(uint64_t records);

  // Stages an entry; put_batch gives it the effect of put(key, ...) in the
  // order staged.
  void add(PositionKey key, double value, uint8_t flag, int32_t depth, const Move* moves,
           uint32_t count) {
    using Table = TranspositionTable;
    const uint64_t hash = index_hash(key, index_key_);
    Bucket& b = buckets_[hash >> (64 - Table::SEGMENT_BITS)];
    if (b.count == b.capacity) make_room(b);
    const int code = flag == FLAG_EXACT ? 0 : flag == FLAG_LOWER ? 1 : flag == FLAG_UPPER ? 2 : -1;
    bool fits = code >= 0 && count <= Table::INLINE_MOVES && depth >= 0 &&
                depth < int32_t{Table::NARROW_DEPTHS};
    uint32_t squares = 0;
    for (uint32_t i = 0; fits && i < count; ++i) {
      const Move m = moves[i];
      fits = m.col >= 0 && m.col < 8 && m.row >= 0 && m.row < 8;
      if (fits)
        squares |= static_cast<uint32_t>(square_of(m.col, m.row)) << (Table::SQUARE_BITS * i);
    }
    b.slots[b.count] =
        fits ? TableSlot{hash << Table::TAG_SHIFT | Table::IN_USE |
                             uint64_t(code) << Table::FLAG_SHIFT |
                             uint64_t{count} << Table::COUNT_SHIFT,
                         value, squares | static_cast<uint32_t>(depth) << Table::DEPTH_SHIFT}
             : TableSlot{hash << Table::TAG_SHIFT | STAND_IN, value,
                         keep_aside(hash, value, flag, depth, moves, count)};
    ++b.count;
    if ((++size_ & (PUBLISHED_EVERY - 1)) == 0 && prefaulting_)
      staged_.store(size_, std::memory_order_relaxed);
  }

  bool empty() const { return size_ == 0; }
  // The entries staged and not put yet.
  size_t size() const { return size_; }
  // How many threads put_batch sorts segments out on: 0 (the default) for as
  // many as pay, at most MAX_THREADS; the table comes out the same either way.
  void set_threads(unsigned threads) { threads_ = threads; }
  static constexpr unsigned MAX_THREADS = 4;

 private:
  friend class TranspositionTable;
  static constexpr size_t PUBLISHED_EVERY = 4096;  // records between the prefaulter's cues
  static constexpr uint64_t STAND_IN =
      TranspositionTable::IN_USE | TranspositionTable::SPILLED << TranspositionTable::FLAG_SHIFT;

  // A segment's records in the order staged; after sort_out, its entries
  // sorted by hash (`built`: laid out as the segment's slots instead).
  // Allocated as the table's slot arrays are (table_slots.hpp).
  struct Bucket {
    TableSlot* slots = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint32_t kept_aside = 0;  // after sort_out: the entries put one by one
    bool built = false;
  };
  // An entry kept aside; `wins` when it is the last of its key.
  struct Aside {
    uint64_t hash;
    double value;
    int32_t depth;
    uint8_t flag;
    bool wins;
    std::vector<Move> moves;
  };

  void make_room(Bucket& b);
  uint32_t keep_aside(uint64_t hash, double value, uint8_t flag, int32_t depth, const Move* moves,
                      uint32_t count);
  void sort_out_all(const bool (&into_empty)[TranspositionTable::SEGMENTS]);
  static uint32_t planned_capacity(uint32_t segment, uint64_t records, uint32_t capacity);
  void sort_out(uint32_t segment, bool into_empty, TableSlot* sorted);
  uint32_t sort_and_keep_last(Bucket& b, TableSlot* sorted);
  void empty_out();
  void prefault(TableSlot* const* slots, const uint32_t* capacities);
  void stop_prefaulting();

  IndexKey index_key_;
  Bucket buckets_[TranspositionTable::SEGMENTS];
  size_t size_ = 0;
  unsigned threads_ = 0;
  std::vector<Aside> aside_;
  // Kept-aside entries that a later record of their key replaced before the
  // batch was put (see make_room), for reuse; capacity for all of them.
  std::vector<uint32_t> free_aside_;
  // Where a segment crowded by repeated keys is sorted to drop them (make_room).
  std::unique_ptr<TableSlot[]> scratch_;
  uint32_t scratch_size_ = 0;
  // The prefaulter, while it runs: it sees the arrays expect reserved, which
  // stay where they are until it is stopped, and the count of records staged.
  bool prefaulting_ = false;
  std::thread prefaulter_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> staged_{0};
};

}  // namespace flipcore
