// The transposition table: every searched node's value, bound flag, depth and best
// moves under its position key, without size limit or eviction.
//
// Layout. The keyed index hash of a key (search/index_hash.hpp, a bijection)
// stands for the key. Its top SEGMENT_BITS bits pick one of SEGMENTS segments;
// each segment is an open-addressing table of its own, with linear probing in
// Robin Hood order: along a run, entries sit in the order of their home slots,
// so a probe for a missing key stops at the first entry that is closer to its
// home than the key would be, and that is where the key goes. A segment grows on
// its own, by an eighth (by a half while it is on the heap, up to three pages;
// its first block is a page), when it reaches its fill limit, between 81% and
// 90% by its number: segments do not all grow at once, the table's memory
// follows its entries closely (about 80% of all slots are in use), and a growth
// moves one segment's entries, a 256th of the table (under 400 KB at four
// million entries), so a search never waits for the whole table. Segments above
// three pages are mapped memory that a growth extends in place; their entries
// wait in one scratch block of the table's while
// the segment is cleared and refilled.
//
// An entry lives in its slot, 20 bytes:
//
//   tag      64 bits  0 when the slot is free; otherwise
//                       bits 8..63   the hash's bits 0..55 (its bits 56..63 are
//                                    the segment's number); the home slot is
//                                    floor(hash bits 24..55 * capacity / 2^32)
//                       bit  0       1: in use
//                       bits 1..2    the flag: 0 'E', 1 'L', 2 'U', 3 spilled
//                       bits 3..5    the number of moves, 0 to 4, unless spilled
//                       bits 6..7    0
//   value    64 bits  the double, bit for bit
//   payload  32 bits  inline: bits 0..23 up to four moves as 6-bit square
//                       numbers (row * 8 + col), the first move lowest; bits
//                       24..31 the depth code: 0..127 is the depth itself, 128 + n
//                       the n-th depth in the table's side list of other depths
//                     spilled: the number of the entry's spill
//
// Whatever does not fit (a flag byte other than 'E', 'L', 'U', more than four
// moves, a move off the board, a depth outside 0..127 once the side list holds
// WIDE_DEPTHS other depths) goes to a spill of its own holding flag, depth and
// moves; spills are reused through a free list. A search stores at most one
// depth per ply, so even a search asked for a huge depth stays inline.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "rules/board.hpp"
#include "search/index_hash.hpp"
#include "search/position_key.hpp"

namespace flipcore {

constexpr uint8_t FLAG_EXACT = 'E';
constexpr uint8_t FLAG_LOWER = 'L';
constexpr uint8_t FLAG_UPPER = 'U';

struct TableEntry {
  double value;
  uint8_t flag;
  int32_t depth;
  std::vector<Move> moves;
};

// The moves of one entry, read in place.
struct MovesView {
  const uint8_t* squares;  // inline moves as square numbers, or null
  const Move* moves;       // spilled moves, or null
  uint32_t count;

  Move operator[](uint32_t i) const {
    return moves ? moves[i] : Move{col_of(squares[i]), row_of(squares[i])};
  }
};

#pragma pack(push, 4)
struct TableSlot {
  uint64_t tag;
  double value;
  uint32_t payload;
};
#pragma pack(pop)
static_assert(sizeof(TableSlot) == 20, "slots are meant to be 20 bytes");

struct TableSpill {
  int32_t depth;
  uint8_t flag;
  std::vector<Move> moves;
};

// Where a probe found its key, or where the key would go: `store` writes there
// when nothing has moved it since, and walks the segment again otherwise.
class TableCursor {
 private:
  friend class TranspositionTable;
  PositionKey key_ = 0;
  uint64_t hash_ = 0;
  uint64_t version_ = 0;  // the segment's version when the cursor was set; 0: unset
  uint32_t slot_ = 0;
  bool found_ = false;
};

// What tests and benchmarks may see of the layout.
struct TableStats {
  uint64_t entries = 0;
  uint64_t spilled = 0;         // entries whose flag, depth and moves live in a spill
  uint64_t spill_capacity = 0;  // spills held, in use or free
  uint64_t wide_depths = 0;     // depths in the side list
  uint64_t used_slots = 0;      // slots not free
};

class TableBatch;

class TranspositionTable {
 public:
  static constexpr int SEGMENT_BITS = 8;
  static constexpr uint32_t SEGMENTS = uint32_t{1} << SEGMENT_BITS;
  static constexpr uint32_t INLINE_MOVES = 4;
  static constexpr uint32_t NARROW_DEPTHS = 128;  // depths 0..127 are their own code
  static constexpr uint32_t WIDE_DEPTHS = 128;    // other depths numbered in the side list

  explicit TranspositionTable(IndexKey index_key = process_index_key());
  ~TranspositionTable();
  TranspositionTable(TranspositionTable&&);
  TranspositionTable& operator=(TranspositionTable&&);
  TranspositionTable(const TranspositionTable&) = delete;
  TranspositionTable& operator=(const TranspositionTable&) = delete;

  // A hit when the entry's depth is at least `depth` and it is exact, or when its
  // bound closes the window; a miss may have narrowed alpha or beta. `at` is left
  // where the key was found or would go, for `store` and `moves_at`.
  bool probe(PositionKey key, int32_t depth, double& alpha, double& beta, double& value,
             TableCursor& at);
  // The moves of the entry that a probe has just found (a hit).
  std::vector<Move> moves_at(const TableCursor& at) const;
  // Records a searched node under `key`, whose probe left `at`; the flag is chosen
  // against the window the node was given. `squares` are square numbers.
  void store(const TableCursor& at, PositionKey key, double value, double alpha0, double beta0,
             int32_t depth, const uint8_t* squares, uint32_t count);
  // Starts fetching the slot where `key` lives, for a probe or put that follows.
  void prefetch(PositionKey key) const { prefetch_hash(index_hash(key, index_key_)); }
  // The same two for a key whose index hash (hash_of) the caller keeps, so that
  // a prefetch and the probe after it mix the key once.
  uint64_t hash_of(PositionKey key) const { return index_hash(key, index_key_); }
  void prefetch_hashed(uint64_t hash) const { prefetch_hash(hash); }
  bool probe_hashed(PositionKey key, uint64_t hash, int32_t depth, double& alpha, double& beta,
                    double& value, TableCursor& at);

  // Inserts or wholly replaces an entry.
  void put(PositionKey key, double value, uint8_t flag, int32_t depth, const Move* moves,
           uint32_t count);
  void put(PositionKey key, const TableEntry& entry);
  // Puts every entry of the batch as put would, in the order staged (of two
  // entries of one key the later wins), and empties the batch, also when it
  // throws. An empty segment is built whole from its entries; into one that
  // holds entries they are merged in one walk in the order of their home slots
  // (see merge_into), room for them made first, so that a failed allocation of
  // its growth leaves the segment as it was (table_batch.hpp). A failed
  // allocation leaves the entries of the segments done before.
  void put_batch(TableBatch& batch);
  std::optional<TableEntry> lookup(PositionKey key) const;
  // Visits every entry once, in no meaningful order: visit(key, value, flag,
  // depth, moves). The view is valid during the call only. A visit that changes
  // the table ends the walk there.
  template <typename Visit>
  void for_each(Visit&& visit) const;

  // Removes every entry; keeps small segments' storage for reuse.
  void clear();
  uint64_t size() const { return count_; }
  // Makes room for `entries` in all, so that filling up to about that many does
  // not grow any segment.
  void reserve(uint64_t entries);
  uint64_t memory_bytes() const;
  TableStats stats() const;

 private:
  friend class TableBatch;  // stages entries in slot form
  static constexpr int TAG_SHIFT = SEGMENT_BITS;  // the segment's bits need no room
  static constexpr uint64_t IN_USE = 1;
  static constexpr int FLAG_SHIFT = 1;
  static constexpr uint64_t SPILLED = 3;  // the flag code of a spilled entry
  static constexpr int COUNT_SHIFT = 3;
  static constexpr int DEPTH_SHIFT = 24;  // in the payload
  static constexpr uint32_t SQUARE_BITS = 6;

  struct Segment {
    TableSlot* slots = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
    uint64_t version = 1;  // changes whenever an entry moves or a slot is taken
  };

  // The entry's fields apart from its value, as they sit in tag and payload.
  struct Shape {
    uint64_t bits;  // the tag's low TAG_SHIFT bits
    uint32_t payload;
  };

  static uint32_t segment_of(uint64_t hash) { return uint32_t(hash >> (64 - SEGMENT_BITS)); }
  static uint32_t home_of(uint64_t tag, uint32_t capacity) {
    return uint32_t((tag >> 32) * capacity >> 32);
  }
  static bool is_spilled(const TableSlot& s) { return (s.tag >> FLAG_SHIFT & 3) == SPILLED; }

  void prefetch_hash(uint64_t hash) const {
    const Segment& s = segments_[segment_of(hash)];
    if (s.capacity == 0) return;
    const char* at =
        reinterpret_cast<const char*>(s.slots + home_of(hash << TAG_SHIFT, s.capacity));
    __builtin_prefetch(at);
    __builtin_prefetch(at + sizeof(TableSlot));  // a slot may straddle two cache lines
  }
  void locate(uint64_t hash, TableCursor& at) const;
  bool cursor_is_current(const TableCursor& at) const;
  template <typename MoveAt>
  void upsert(const TableCursor& at, double value, uint8_t flag, int32_t depth, uint32_t count,
              MoveAt move_at);
  template <typename MoveAt>
  Shape shape_for(const TableSlot* old, uint8_t flag, int32_t depth, uint32_t count,
                  MoveAt move_at);
  bool depth_code(int32_t depth, uint32_t& code);
  void insert_at(Segment& s, uint32_t slot, const TableSlot& entry);
  void grow(Segment& s, uint32_t wanted);  // to at least `wanted` slots
  void put_hashed(uint64_t hash, double value, uint8_t flag, int32_t depth, const Move* moves,
                  uint32_t count);
  void put_inline(uint64_t hash, double value, uint64_t bits, uint32_t payload);
  void store_inline(TableCursor& at, double value, uint64_t bits, uint32_t payload);
  void merge_into(uint32_t segment, const TableSlot* incoming, size_t n);
  bool replaced_before(Segment& s, uint32_t start, uint32_t q, const TableSlot& entry,
                       uint32_t home);
  void make_room(uint32_t segment, uint64_t more);
  void reserve_spills(uint64_t more);
  uint8_t flag_of(const TableSlot& s) const;
  int32_t depth_of(const TableSlot& s) const;
  MovesView moves_of(const TableSlot& s, uint8_t (&squares)[INLINE_MOVES]) const;
  void release();
  static uint32_t scattering_stride(uint32_t capacity);
  static void warm(const Segment& s);
  static bool in_home_order(const Segment& s);

  IndexKey index_key_;
  std::vector<Segment> segments_;
  uint64_t count_ = 0;
  uint64_t changes_ = 0;  // counts every write, so that a walk notices any
  TableSlot* scratch_ = nullptr;  // mapped; where a growing segment's entries wait
  uint32_t scratch_capacity_ = 0;
  std::vector<TableSpill> spills_;
  std::vector<uint32_t> free_spills_;  // spills no entry uses; capacity covers them all
  std::vector<int32_t> wide_depths_;   // by number; kept until `clear`
  std::map<int32_t, uint8_t> wide_depth_numbers_;
  // put_batch's scratch, kept for the next batch: the entries a merge has
  // lifted out of their slots and not yet put back (a ring).
  std::vector<TableSlot> carried_;
};

uint8_t bound_flag(double value, double alpha0, double beta0);

inline uint8_t TranspositionTable::flag_of(const TableSlot& s) const {
  if (is_spilled(s)) return spills_[s.payload].flag;
  constexpr uint8_t FLAGS[3] = {FLAG_EXACT, FLAG_LOWER, FLAG_UPPER};
  return FLAGS[s.tag >> FLAG_SHIFT & 3];
}

inline int32_t TranspositionTable::depth_of(const TableSlot& s) const {
  if (is_spilled(s)) return spills_[s.payload].depth;
  const uint32_t code = s.payload >> DEPTH_SHIFT;
  if (code < NARROW_DEPTHS) return static_cast<int32_t>(code);
  assert(code - NARROW_DEPTHS < wide_depths_.size());
  return wide_depths_[code - NARROW_DEPTHS];
}

inline MovesView TranspositionTable::moves_of(const TableSlot& s,
                                              uint8_t (&squares)[INLINE_MOVES]) const {
  if (is_spilled(s)) {
    const std::vector<Move>& moves = spills_[s.payload].moves;
    return MovesView{nullptr, moves.data(), static_cast<uint32_t>(moves.size())};
  }
  const auto count = static_cast<uint32_t>(s.tag >> COUNT_SHIFT & 7);
  assert(count <= INLINE_MOVES);
  for (uint32_t i = 0; i < count; ++i)
    squares[i] = static_cast<uint8_t>(s.payload >> (SQUARE_BITS * i) & 63);
  return MovesView{squares, nullptr, count};
}

// A segment's slots are visited in a scattered order (a stride prime to its
// capacity) rather than one after the other: slot order is home order, and a
// file written in home order would make the loader insert every segment's keys
// in the order of their homes, each walking to the end of an ever longer run.
// The segment is first streamed into the cache, so the scattered visit costs no
// memory waits.
template <typename Visit>
void TranspositionTable::for_each(Visit&& visit) const {
  // Keys are recovered a batch at a time: inverting the hash is a chain of
  // multiplications, and a batch of independent chains keeps the processor busy.
  constexpr uint32_t BATCH = 64;
  const TableSlot* batch[BATCH];
  PositionKey keys[BATCH];
  uint8_t squares[INLINE_MOVES];
  const uint64_t stamp = changes_;
  for (uint32_t n = 0; n < SEGMENTS; ++n) {
    const Segment& s = segments_[n];
    if (s.count == 0) continue;
    warm(s);
    const uint64_t top = uint64_t{n} << (64 - SEGMENT_BITS);
    const uint32_t stride = scattering_stride(s.capacity);
    for (uint32_t j = 0, i = 0; j < s.capacity;) {
      uint32_t taken = 0;
      for (; taken < BATCH && j < s.capacity; ++j) {
        batch[taken] = &s.slots[i];
        taken += s.slots[i].tag != 0;
        i = i + stride >= s.capacity ? i + stride - s.capacity : i + stride;
      }
      for (uint32_t k = 0; k < taken; ++k)
        keys[k] = index_unhash(top | batch[k]->tag >> TAG_SHIFT, index_key_);
      for (uint32_t k = 0; k < taken; ++k) {
        const TableSlot& slot = *batch[k];
        const double value = slot.value;  // a copy: the packed field is not aligned for a reference
        visit(keys[k], value, flag_of(slot), depth_of(slot), moves_of(slot, squares));
        // The visit may have changed the table (the writer polls for signals, and a
        // handler may load or empty it): whatever was read of it is then stale.
        if (changes_ != stamp) return;
      }
    }
  }
}

}  // namespace flipcore
