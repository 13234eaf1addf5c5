#include "search/table.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace flipcore {
namespace {

constexpr uint64_t CHUNK_RECORDS = uint64_t{1} << TABLE_CHUNK_BITS;
constexpr int TAG_SHIFT = 40;
constexpr uint64_t NUMBER_MASK = (uint64_t{1} << TAG_SHIFT) - 1;
constexpr uint64_t MIN_SLOTS = 1024;
constexpr int INLINE_MOVES = 4;

uint64_t home_slot(uint64_t hash, uint64_t slot_count) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * slot_count) >> 64);
}

uint64_t tag_of(uint64_t hash) { return hash & 0xFFFFFF; }

TableRecord& record(TranspositionTable& table, uint64_t number) {
  return table.chunks[number >> TABLE_CHUNK_BITS][number & (CHUNK_RECORDS - 1)];
}

// The slot holding `key`, or the free slot where it would go. The index always
// has a free slot, since it is grown before it fills.
uint64_t find_slot(const TranspositionTable& table, PositionKey key, uint64_t hash) {
  const uint64_t n = table.slots.size();
  const uint64_t wanted_tag = tag_of(hash);
  for (uint64_t i = home_slot(hash, n);;) {
    const uint64_t slot = table.slots[i];
    if (slot == 0) return i;
    if ((slot >> TAG_SHIFT) == wanted_tag &&
        table_record(table, (slot & NUMBER_MASK) - 1).key == key)
      return i;
    if (++i == n) i = 0;
  }
}

const TableRecord* find(const TranspositionTable& table, PositionKey key) {
  if (table.slots.empty()) return nullptr;
  const uint64_t slot = table.slots[find_slot(table, key, index_hash(key, table.index_key))];
  return slot ? &table_record(table, (slot & NUMBER_MASK) - 1) : nullptr;
}

uint32_t spill_number(const TableRecord& r) {
  uint32_t n;
  std::memcpy(&n, r.squares, sizeof n);
  return n;
}

int32_t depth_of(const TranspositionTable& table, const TableRecord& r) {
  if (r.count == RECORD_SPILLED) return table.spills[spill_number(r)].depth;
  if (r.count & RECORD_WIDE_DEPTH) return table.wide_depths[static_cast<uint16_t>(r.depth)];
  return r.depth;
}

uint32_t inline_count(const TableRecord& r) { return uint32_t{r.count} & RECORD_INLINE_COUNT; }

bool fits_depth_field(int32_t depth) { return depth >= INT16_MIN && depth <= INT16_MAX; }

// The number of a depth outside int16 in the side table, numbering it when it is
// new; false when the side table is full.
bool wide_depth_number(TranspositionTable& table, int32_t depth, uint16_t& number) {
  const auto known = table.wide_depth_numbers.find(depth);
  if (known != table.wide_depth_numbers.end()) {
    number = known->second;
    return true;
  }
  if (table.wide_depths.size() >= TABLE_MAX_WIDE_DEPTHS) return false;
  number = static_cast<uint16_t>(table.wide_depths.size());
  table.wide_depths.push_back(depth);
  try {
    table.wide_depth_numbers.emplace(depth, number);
  } catch (...) {
    table.wide_depths.pop_back();
    throw;
  }
  return true;
}

// Rebuilds the index with `slot_count` slots. Allocates before it changes
// anything, so a failed allocation leaves the table as it was.
void rehash(TranspositionTable& table, uint64_t slot_count) {
  std::vector<uint64_t> slots(slot_count, 0);
  for (uint64_t number = 0; number < table.count; ++number) {
    const uint64_t hash = index_hash(table_record(table, number).key, table.index_key);
    uint64_t i = home_slot(hash, slot_count);
    while (slots[i] != 0)
      if (++i == slot_count) i = 0;
    slots[i] = tag_of(hash) << TAG_SHIFT | (number + 1);
  }
  table.slots.swap(slots);
}

// The index is kept at most 80% full and grows by half, so that on average about
// two thirds of its slots are in use.
bool index_too_full(uint64_t entries, uint64_t slot_count) { return entries * 5 > slot_count * 4; }

void make_room_for_one(TranspositionTable& table) {
  if (table.count + 1 > NUMBER_MASK) throw std::bad_alloc();
  if (index_too_full(table.count + 1, table.slots.size()))
    rehash(table, std::max(MIN_SLOTS, table.slots.size() + table.slots.size() / 2));
  if ((table.count >> TABLE_CHUNK_BITS) == table.chunks.size()) {
    std::unique_ptr<TableRecord[]> chunk(new TableRecord[CHUNK_RECORDS]);
    table.chunks.push_back(std::move(chunk));
  }
}

bool on_board(Move m) { return m.col >= 0 && m.col < 8 && m.row >= 0 && m.row < 8; }

// Whether an entry's moves fit in its record, or need a spill.
template <typename MoveAt>
bool fits_inline(uint32_t count, MoveAt move_at) {
  if (count > INLINE_MOVES) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!on_board(move_at(i))) return false;
  return true;
}

// Writes depth and moves into `r`, whose old contents (and spill, if it had one)
// they replace. Any allocation happens before `r` changes.
template <typename MoveAt>
void write_moves(TranspositionTable& table, TableRecord& r, bool had_spill, int32_t depth,
                 uint32_t count, MoveAt move_at) {
  uint16_t wide = 0;
  const bool stays_inline = fits_inline(count, move_at) &&
                            (fits_depth_field(depth) || wide_depth_number(table, depth, wide));
  if (stays_inline) {
    if (had_spill) {
      const uint32_t old = spill_number(r);
      std::vector<Move>().swap(table.spills[old].moves);  // frees the old list
      table.free_spills.push_back(old);  // within capacity: cannot throw
    }
    if (fits_depth_field(depth)) {
      r.depth = static_cast<int16_t>(depth);
      r.count = static_cast<uint8_t>(count);
    } else {
      r.depth = static_cast<int16_t>(wide);
      r.count = static_cast<uint8_t>(count | RECORD_WIDE_DEPTH);
    }
    for (uint32_t i = 0; i < count; ++i) {
      const Move m = move_at(i);
      r.squares[i] = static_cast<uint8_t>(square_of(m.col, m.row));
    }
    return;
  }
  std::vector<Move> moves(count);
  for (uint32_t i = 0; i < count; ++i) moves[i] = move_at(i);
  uint32_t number;
  if (had_spill) {
    number = spill_number(r);
  } else if (!table.free_spills.empty()) {
    number = table.free_spills.back();
    table.free_spills.pop_back();
  } else {
    if (table.spills.size() >= UINT32_MAX) throw std::bad_alloc();
    if (table.free_spills.capacity() <= table.spills.size())
      table.free_spills.reserve(std::max<size_t>(16, 2 * table.spills.size()));
    table.spills.push_back(TableSpill{0, {}});
    number = static_cast<uint32_t>(table.spills.size() - 1);
  }
  table.spills[number].depth = depth;
  table.spills[number].moves.swap(moves);
  r.depth = 0;
  r.count = RECORD_SPILLED;
  std::memcpy(r.squares, &number, sizeof number);
}

template <typename MoveAt>
void upsert(TranspositionTable& table, PositionKey key, double value, uint8_t flag, int32_t depth,
            uint32_t count, MoveAt move_at) {
  const uint64_t hash = index_hash(key, table.index_key);
  if (!table.slots.empty()) {
    const uint64_t slot = table.slots[find_slot(table, key, hash)];
    if (slot != 0) {
      TableRecord& r = record(table, (slot & NUMBER_MASK) - 1);
      write_moves(table, r, r.count == RECORD_SPILLED, depth, count, move_at);
      r.value = value;
      r.flag = flag;
      return;
    }
  }
  make_room_for_one(table);
  TableRecord& r = record(table, table.count);
  r.key = key;
  write_moves(table, r, false, depth, count, move_at);
  r.value = value;
  r.flag = flag;
  table.slots[find_slot(table, key, hash)] = tag_of(hash) << TAG_SHIFT | (table.count + 1);
  ++table.count;
}

}  // namespace

bool probe(TranspositionTable& table, PositionKey key, int32_t depth, double& alpha, double& beta,
           double& value) {
  const TableRecord* r = find(table, key);
  if (!r || depth_of(table, *r) < depth) return false;
  if (r->flag == FLAG_UPPER) {
    if (r->value < beta) beta = r->value;
  } else if (r->flag == FLAG_LOWER) {
    if (r->value > alpha) alpha = r->value;
  }  // a flag byte from a file that is neither exact nor a bound narrows nothing
  if (r->flag == FLAG_EXACT || alpha >= beta) {
    value = r->value;
    return true;
  }
  return false;
}

uint8_t bound_flag(double value, double alpha0, double beta0) {
  if (value <= alpha0) return FLAG_UPPER;
  if (value >= beta0) return FLAG_LOWER;
  return FLAG_EXACT;
}

void store(TranspositionTable& table, PositionKey key, double value, double alpha0, double beta0,
           int32_t depth, const uint8_t* squares, int count) {
  upsert(table, key, value, bound_flag(value, alpha0, beta0), depth, static_cast<uint32_t>(count),
         [squares](uint32_t i) { return Move{col_of(squares[i]), row_of(squares[i])}; });
}

void store(TranspositionTable& table, PositionKey key, double value, double alpha0, double beta0,
           int32_t depth, const std::vector<Move>& moves) {
  put(table, key, value, bound_flag(value, alpha0, beta0), depth, moves.data(),
      static_cast<uint32_t>(moves.size()));
}

void put(TranspositionTable& table, PositionKey key, double value, uint8_t flag, int32_t depth,
         const Move* moves, uint32_t count) {
  upsert(table, key, value, flag, depth, count, [moves](uint32_t i) { return moves[i]; });
}

void put(TranspositionTable& table, PositionKey key, const TableEntry& entry) {
  put(table, key, entry.value, entry.flag, entry.depth, entry.moves.data(),
      static_cast<uint32_t>(entry.moves.size()));
}

void prefetch(const TranspositionTable& table, PositionKey key) {
  if (table.slots.empty()) return;
  __builtin_prefetch(&table.slots[home_slot(index_hash(key, table.index_key), table.slots.size())]);
}

std::optional<TableEntry> lookup(const TranspositionTable& table, PositionKey key) {
  const TableRecord* r = find(table, key);
  if (!r) return std::nullopt;
  TableEntry entry{r->value, r->flag, depth_of(table, *r), {}};
  if (r->count == RECORD_SPILLED) {
    entry.moves = table.spills[spill_number(*r)].moves;
  } else {
    for (uint32_t i = 0; i < inline_count(*r); ++i)
      entry.moves.push_back(Move{col_of(r->squares[i]), row_of(r->squares[i])});
  }
  return entry;
}

// Empties `v`, keeping its storage only when it is small.
template <typename Vector>
void empty_keeping_small(Vector& v, size_t keep) {
  if (v.capacity() <= keep) v.clear();
  else Vector().swap(v);
}

// Keeps the first chunk of records, a small index (zeroed) and small spill
// lists, so that a table that is emptied and filled again and again (a failed
// init, every input of a fuzzer) does not allocate and fault in a megabyte and a
// half each time; all else is freed.
void clear(TranspositionTable& table) {
  constexpr size_t KEPT_SLOTS = 16 * MIN_SLOTS;  // 128 KB
  if (table.slots.size() > KEPT_SLOTS) {
    std::vector<uint64_t>().swap(table.slots);
  } else if (table.count * 8 < table.slots.size()) {
    // Few entries: free their slots one by one, newest first. Undoing the inserts
    // in reverse order finds each record where it was put, since the slots
    // between its home and its place were taken by older records (a rehash
    // reinserts in record order too).
    for (uint64_t n = table.count; n-- > 0;) {
      const PositionKey key = table_record(table, n).key;
      table.slots[find_slot(table, key, index_hash(key, table.index_key))] = 0;
    }
  } else {
    std::fill(table.slots.begin(), table.slots.end(), 0);
  }
  if (table.chunks.size() > 1) table.chunks.resize(1);
  constexpr size_t SMALL = 1024;
  empty_keeping_small(table.spills, SMALL);
  empty_keeping_small(table.free_spills, SMALL);  // still covers every spill: there are none
  empty_keeping_small(table.wide_depths, SMALL);
  table.wide_depth_numbers.clear();
  table.count = 0;
}

uint64_t size(const TranspositionTable& table) { return table.count; }

void reserve(TranspositionTable& table, uint64_t entries) {
  if (index_too_full(entries, table.slots.size())) rehash(table, entries + entries / 4 + 1);
}

uint64_t memory_bytes(const TranspositionTable& table) {
  uint64_t bytes = table.slots.capacity() * sizeof(uint64_t) +
                   table.chunks.size() * CHUNK_RECORDS * sizeof(TableRecord) +
                   table.spills.capacity() * sizeof(TableSpill) +
                   table.free_spills.capacity() * sizeof(uint32_t);
  for (const TableSpill& s : table.spills) bytes += s.moves.capacity() * sizeof(Move);
  // A map node: the pair and the tree's three links and colour, rounded as malloc does.
  bytes += table.wide_depths.capacity() * sizeof(int32_t) + table.wide_depth_numbers.size() * 48;
  return bytes;
}

}  // namespace flipcore
