// The transposition table: every searched node's value, bound flag, depth and best
// moves under its position key, without size limit or eviction.
//
// Layout: entries are 24-byte records in fixed-size chunks, appended in insertion
// order and overwritten in place, so that visiting them is a linear scan and no
// growth ever moves them. An open-addressing index of 8-byte slots (linear
// probing) maps keys to records; each slot holds the record number and 24 bits of
// the key's hash, so a probe touches a record only when those bits agree. Up to
// four moves with col and row in 0..7 fit in the record as square numbers;
// longer lists and moves outside the board are kept aside in a spill list.
//
// A depth beyond the record's 16 bits is kept in a side table of the distinct
// such depths, and the record holds its number there. A search from one root
// asks for at most one depth per ply, so however deep it was asked to go its
// entries stay as small as a shallow search's; only a file holding more than
// 65536 distinct wide depths sends the rest of them to spills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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

struct TableRecord {
  PositionKey key;
  double value;
  int16_t depth;        // unless spilled; with RECORD_WIDE_DEPTH, a wide depth's number
  uint8_t flag;
  uint8_t count;        // inline moves (possibly | RECORD_WIDE_DEPTH), or RECORD_SPILLED
  uint8_t squares[4];   // inline moves, or the spill number
};
static_assert(sizeof(TableRecord) == 24, "records are meant to be 24 bytes");

struct TableSpill {
  int32_t depth;
  std::vector<Move> moves;
};

class TranspositionTable;

// Where a probe found its key, or where the key would go: `store` writes there
// when nothing has moved it since, and walks the index again otherwise.
class TableCursor {
 private:
  friend class TranspositionTable;
  PositionKey key_ = 0;
  uint64_t slot_ = 0;
  uint64_t stamp_ = 0;  // 0: unset
};

// What tests and benchmarks may see of the layout.
struct TableStats {
  uint64_t entries = 0;
  uint64_t spilled = 0;        // entries whose moves or depth live outside their record
  uint64_t spill_capacity = 0; // spill slots held, in use or free
  uint64_t wide_depths = 0;    // distinct depths numbered in the side table
  uint64_t used_slots = 0;     // index slots not free
};

class TranspositionTable {
 public:
  explicit TranspositionTable(IndexKey index_key = process_index_key()) : index_key_(index_key) {}

  // A hit when the entry's depth is at least `depth` and it is exact, or when its
  // bound closes the window; a miss may have narrowed alpha or beta. `at` is left
  // where the key was found or would go, for `store` and `moves_at`.
  bool probe(PositionKey key, int32_t depth, double& alpha, double& beta, double& value,
             TableCursor& at);
  // The moves of the entry a probe has just found (a hit).
  std::vector<Move> moves_at(const TableCursor& at) const;
  // Records a searched node under `key`, whose probe left `at`; the flag is chosen
  // against the window the node was given. `squares` are square numbers.
  void store(const TableCursor& at, PositionKey key, double value, double alpha0, double beta0,
             int32_t depth, const uint8_t* squares, uint32_t count);
  // Starts fetching the memory where `key` lives, for a probe or put that follows.
  void prefetch(PositionKey key) const;

  // Inserts or wholly replaces an entry.
  void put(PositionKey key, double value, uint8_t flag, int32_t depth, const Move* moves,
           uint32_t count);
  void put(PositionKey key, const TableEntry& entry);
  std::optional<TableEntry> lookup(PositionKey key) const;
  // Visits every entry once: visit(key, value, flag, depth, moves).
  template <typename Visit>
  void for_each(Visit&& visit) const;

  // Removes every entry; keeps a small table's storage for reuse.
  void clear();
  uint64_t size() const { return count_; }
  // Makes room for `entries` in all, so that filling up to them does not grow.
  void reserve(uint64_t entries);
  uint64_t memory_bytes() const;
  TableStats stats() const;

 private:
  template <typename MoveAt>
  void upsert(PositionKey key, double value, uint8_t flag, int32_t depth, uint32_t count,
              MoveAt move_at);
  template <typename MoveAt>
  void write_moves(TableRecord& r, bool had_spill, int32_t depth, uint32_t count, MoveAt move_at);
  bool wide_depth_number(int32_t depth, uint16_t& number);
  uint64_t find_slot(PositionKey key, uint64_t hash) const;
  const TableRecord* find(PositionKey key) const;
  int32_t depth_of(const TableRecord& r) const;
  void rehash(uint64_t slot_count);
  void make_room_for_one();
  TableRecord& record(uint64_t number);
  const TableRecord& record(uint64_t number) const;

  IndexKey index_key_;
  std::vector<uint64_t> slots_;  // (hash tag << 40) | (record number + 1); 0 is free
  std::vector<std::unique_ptr<TableRecord[]>> chunks_;
  uint64_t count_ = 0;
  std::vector<TableSpill> spills_;
  std::vector<uint32_t> free_spills_;  // spills no record uses; capacity covers them all
  // Depths outside int16, by number, and the number of each; kept until `clear`.
  std::vector<int32_t> wide_depths_;
  std::map<int32_t, uint16_t> wide_depth_numbers_;
};

uint8_t bound_flag(double value, double alpha0, double beta0);

constexpr int TABLE_CHUNK_BITS = 16;
constexpr uint8_t RECORD_SPILLED = 0xFF;
constexpr uint8_t RECORD_WIDE_DEPTH = 0x80;
constexpr uint8_t RECORD_INLINE_COUNT = 0x7F;
constexpr size_t TABLE_MAX_WIDE_DEPTHS = size_t{1} << 16;

inline const TableRecord& TranspositionTable::record(uint64_t number) const {
  return chunks_[number >> TABLE_CHUNK_BITS][number & ((1u << TABLE_CHUNK_BITS) - 1)];
}

template <typename Visit>
void TranspositionTable::for_each(Visit&& visit) const {
  for (uint64_t n = 0; n < count_; ++n) {
    const TableRecord& r = record(n);
    if (r.count == RECORD_SPILLED) {
      uint32_t spill;
      __builtin_memcpy(&spill, r.squares, sizeof spill);
      const TableSpill& s = spills_[spill];
      visit(r.key, r.value, r.flag, s.depth,
            MovesView{nullptr, s.moves.data(), static_cast<uint32_t>(s.moves.size())});
    } else if (r.count & RECORD_WIDE_DEPTH) {
      visit(r.key, r.value, r.flag, wide_depths_[static_cast<uint16_t>(r.depth)],
            MovesView{r.squares, nullptr, uint32_t{r.count} & RECORD_INLINE_COUNT});
    } else {
      visit(r.key, r.value, r.flag, int32_t{r.depth}, MovesView{r.squares, nullptr, r.count});
    }
  }
}

}  // namespace flipcore
