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

namespace flipcore {

using PositionKey = uint64_t;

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

struct TranspositionTable {
  IndexKey index_key = process_index_key();
  std::vector<uint64_t> slots;  // (hash tag << 40) | (record number + 1); 0 is free
  std::vector<std::unique_ptr<TableRecord[]>> chunks;
  uint64_t count = 0;
  std::vector<TableSpill> spills;
  std::vector<uint32_t> free_spills;  // spills no record uses; capacity covers them all
  // Depths outside int16, by number, and the number of each; kept until `clear`.
  std::vector<int32_t> wide_depths;
  std::map<int32_t, uint16_t> wide_depth_numbers;
};

// A hit when the entry's depth is at least `depth` and it is exact, or when its
// bound closes the window; a miss may have narrowed alpha or beta.
bool probe(TranspositionTable& table, PositionKey key, int32_t depth, double& alpha, double& beta,
           double& value);

// Records a searched node; the flag is chosen against the window the node was given.
void store(TranspositionTable& table, PositionKey key, double value, double alpha0, double beta0,
           int32_t depth, const uint8_t* squares, int count);
void store(TranspositionTable& table, PositionKey key, double value, double alpha0, double beta0,
           int32_t depth, const std::vector<Move>& moves);

uint8_t bound_flag(double value, double alpha0, double beta0);

// Inserts or wholly replaces an entry.
void put(TranspositionTable& table, PositionKey key, double value, uint8_t flag, int32_t depth,
         const Move* moves, uint32_t count);
void put(TranspositionTable& table, PositionKey key, const TableEntry& entry);

// Starts fetching the index slot where `key` lives, for a put that follows soon.
void prefetch(const TranspositionTable& table, PositionKey key);

std::optional<TableEntry> lookup(const TranspositionTable& table, PositionKey key);
// Removes every entry; keeps a small table's first chunk and index for reuse.
void clear(TranspositionTable& table);
uint64_t size(const TranspositionTable& table);
void reserve(TranspositionTable& table, uint64_t entries);
uint64_t memory_bytes(const TranspositionTable& table);

constexpr int TABLE_CHUNK_BITS = 16;
constexpr uint8_t RECORD_SPILLED = 0xFF;
constexpr uint8_t RECORD_WIDE_DEPTH = 0x80;
constexpr uint8_t RECORD_INLINE_COUNT = 0x7F;
constexpr size_t TABLE_MAX_WIDE_DEPTHS = size_t{1} << 16;

inline const TableRecord& table_record(const TranspositionTable& table, uint64_t number) {
  return table.chunks[number >> TABLE_CHUNK_BITS][number & ((1u << TABLE_CHUNK_BITS) - 1)];
}

// Visits every entry once, in insertion order: visit(key, value, flag, depth, moves).
template <typename Visit>
void for_each(const TranspositionTable& table, Visit&& visit) {
  for (uint64_t n = 0; n < table.count; ++n) {
    const TableRecord& r = table_record(table, n);
    if (r.count == RECORD_SPILLED) {
      uint32_t spill;
      __builtin_memcpy(&spill, r.squares, sizeof spill);
      const TableSpill& s = table.spills[spill];
      visit(r.key, r.value, r.flag, s.depth,
            MovesView{nullptr, s.moves.data(), static_cast<uint32_t>(s.moves.size())});
    } else if (r.count & RECORD_WIDE_DEPTH) {
      visit(r.key, r.value, r.flag, table.wide_depths[static_cast<uint16_t>(r.depth)],
            MovesView{r.squares, nullptr, uint32_t{r.count} & RECORD_INLINE_COUNT});
    } else {
      visit(r.key, r.value, r.flag, int32_t{r.depth}, MovesView{r.squares, nullptr, r.count});
    }
  }
}

}  // namespace flipcore
