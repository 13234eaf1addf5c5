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

}  // namespace

TableRecord& TranspositionTable::record(uint64_t number) {
  return chunks_[number >> TABLE_CHUNK_BITS][number & (CHUNK_RECORDS - 1)];
}

// The slot holding `key`, or the free slot where it would go. The index always
// has a free slot, since it is grown before it fills.
uint64_t TranspositionTable::find_slot(PositionKey key, uint64_t hash) const {
  const uint64_t n = slots_.size();
  const uint64_t wanted_tag = tag_of(hash);
  for (uint64_t i = home_slot(hash, n);;) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if ((slot >> TAG_SHIFT) == wanted_tag && record((slot & NUMBER_MASK) - 1).key == key) return i;
    if (++i == n) i = 0;
  }
}

const TableRecord* TranspositionTable::find(PositionKey key) const {
  if (slots_.empty()) return nullptr;
  const uint64_t slot = slots_[find_slot(key, index_hash(key, index_key_))];
  return slot ? &record((slot & NUMBER_MASK) - 1) : nullptr;
}

namespace {

uint32_t spill_number(const TableRecord& r) {
  uint32_t n;
  std::memcpy(&n, r.squares, sizeof n);
  return n;
}

uint32_t inline_count(const TableRecord& r) { return uint32_t{r.count} & RECORD_INLINE_COUNT; }

bool fits_depth_field(int32_t depth) { return depth >= INT16_MIN && depth <= INT16_MAX; }

}  // namespace

int32_t TranspositionTable::depth_of(const TableRecord& r) const {
  if (r.count == RECORD_SPILLED) return spills_[spill_number(r)].depth;
  if (r.count & RECORD_WIDE_DEPTH) return wide_depths_[static_cast<uint16_t>(r.depth)];
  return r.depth;
}

// The number of a depth outside int16 in the side table, numbering it when it is
// new; false when the side table is full.
bool TranspositionTable::wide_depth_number(int32_t depth, uint16_t& number) {
  const auto known = wide_depth_numbers_.find(depth);
  if (known != wide_depth_numbers_.end()) {
    number = known->second;
    return true;
  }
  if (wide_depths_.size() >= TABLE_MAX_WIDE_DEPTHS) return false;
  number = static_cast<uint16_t>(wide_depths_.size());
  wide_depths_.push_back(depth);
  try {
    wide_depth_numbers_.emplace(depth, number);
  } catch (...) {
    wide_depths_.pop_back();
    throw;
  }
  return true;
}

// Rebuilds the index with `slot_count` slots. Allocates before it changes
// anything, so a failed allocation leaves the table as it was.
void TranspositionTable::rehash(uint64_t slot_count) {
  std::vector<uint64_t> slots(slot_count, 0);
  for (uint64_t number = 0; number < count_; ++number) {
    const uint64_t hash = index_hash(record(number).key, index_key_);
    uint64_t i = home_slot(hash, slot_count);
    while (slots[i] != 0)
      if (++i == slot_count) i = 0;
    slots[i] = tag_of(hash) << TAG_SHIFT | (number + 1);
  }
  slots_.swap(slots);
}

namespace {

// The index is kept at most 80% full and grows by half, so that on average about
// two thirds of its slots are in use.
bool index_too_full(uint64_t entries, uint64_t slot_count) { return entries * 5 > slot_count * 4; }

}  // namespace

void TranspositionTable::make_room_for_one() {
  if (count_ + 1 > NUMBER_MASK) throw std::bad_alloc();
  if (index_too_full(count_ + 1, slots_.size()))
    rehash(std::max(MIN_SLOTS, slots_.size() + slots_.size() / 2));
  if ((count_ >> TABLE_CHUNK_BITS) == chunks_.size()) {
    std::unique_ptr<TableRecord[]> chunk(new TableRecord[CHUNK_RECORDS]);
    chunks_.push_back(std::move(chunk));
  }
}

namespace {

bool on_board(Move m) { return m.col >= 0 && m.col < 8 && m.row >= 0 && m.row < 8; }

// Whether an entry's moves fit in its record, or need a spill.
template <typename MoveAt>
bool fits_inline(uint32_t count, MoveAt move_at) {
  if (count > INLINE_MOVES) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!on_board(move_at(i))) return false;
  return true;
}

}  // namespace

// Writes depth and moves into `r`, whose old contents (and spill, if it had one)
// they replace. Any allocation happens before `r` changes.
template <typename MoveAt>
void TranspositionTable::write_moves(TableRecord& r, bool had_spill, int32_t depth, uint32_t count,
                                     MoveAt move_at) {
  uint16_t wide = 0;
  const bool stays_inline =
      fits_inline(count, move_at) && (fits_depth_field(depth) || wide_depth_number(depth, wide));
  if (stays_inline) {
    if (had_spill) {
      const uint32_t old = spill_number(r);
      std::vector<Move>().swap(spills_[old].moves);  // frees the old list
      free_spills_.push_back(old);  // within capacity: cannot throw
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
  } else if (!free_spills_.empty()) {
    number = free_spills_.back();
    free_spills_.pop_back();
  } else {
    if (spills_.size() >= UINT32_MAX) throw std::bad_alloc();
    if (free_spills_.capacity() <= spills_.size())
      free_spills_.reserve(std::max<size_t>(16, 2 * spills_.size()));
    spills_.push_back(TableSpill{0, {}});
    number = static_cast<uint32_t>(spills_.size() - 1);
  }
  spills_[number].depth = depth;
  spills_[number].moves.swap(moves);
  r.depth = 0;
  r.count = RECORD_SPILLED;
  std::memcpy(r.squares, &number, sizeof number);
}

template <typename MoveAt>
void TranspositionTable::upsert(PositionKey key, double value, uint8_t flag, int32_t depth,
                                uint32_t count, MoveAt move_at) {
  const uint64_t hash = index_hash(key, index_key_);
  if (!slots_.empty()) {
    const uint64_t slot = slots_[find_slot(key, hash)];
    if (slot != 0) {
      TableRecord& r = record((slot & NUMBER_MASK) - 1);
      write_moves(r, r.count == RECORD_SPILLED, depth, count, move_at);
      r.value = value;
      r.flag = flag;
      return;
    }
  }
  make_room_for_one();
  TableRecord& r = record(count_);
  r.key = key;
  write_moves(r, false, depth, count, move_at);
  r.value = value;
  r.flag = flag;
  slots_[find_slot(key, hash)] = tag_of(hash) << TAG_SHIFT | (count_ + 1);
  ++count_;
}

bool TranspositionTable::probe(PositionKey key, int32_t depth, double& alpha, double& beta,
                               double& value, TableCursor& at) {
  at.key_ = key;
  const TableRecord* r = find(key);
  if (!r || depth_of(*r) < depth) return false;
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

std::vector<Move> TranspositionTable::moves_at(const TableCursor& at) const {
  return lookup(at.key_)->moves;
}

void TranspositionTable::store(const TableCursor&, PositionKey key, double value, double alpha0,
                               double beta0, int32_t depth, const uint8_t* squares,
                               uint32_t count) {
  upsert(key, value, bound_flag(value, alpha0, beta0), depth, count,
         [squares](uint32_t i) { return Move{col_of(squares[i]), row_of(squares[i])}; });
}

void TranspositionTable::put(PositionKey key, double value, uint8_t flag, int32_t depth,
                             const Move* moves, uint32_t count) {
  upsert(key, value, flag, depth, count, [moves](uint32_t i) { return moves[i]; });
}

void TranspositionTable::put(PositionKey key, const TableEntry& entry) {
  put(key, entry.value, entry.flag, entry.depth, entry.moves.data(),
      static_cast<uint32_t>(entry.moves.size()));
}

void TranspositionTable::prefetch(PositionKey key) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[home_slot(index_hash(key, index_key_), slots_.size())]);
}

std::optional<TableEntry> TranspositionTable::lookup(PositionKey key) const {
  const TableRecord* r = find(key);
  if (!r) return std::nullopt;
  TableEntry entry{r->value, r->flag, depth_of(*r), {}};
  if (r->count == RECORD_SPILLED) {
    entry.moves = spills_[spill_number(*r)].moves;
  } else {
    for (uint32_t i = 0; i < inline_count(*r); ++i)
      entry.moves.push_back(Move{col_of(r->squares[i]), row_of(r->squares[i])});
  }
  return entry;
}

namespace {

// Empties `v`, keeping its storage only when it is small.
template <typename Vector>
void empty_keeping_small(Vector& v, size_t keep) {
  if (v.capacity() <= keep) v.clear();
  else Vector().swap(v);
}

}  // namespace

// Keeps the first chunk of records, a small index (zeroed) and small spill
// lists, so that a table that is emptied and filled again and again (a failed
// init, every input of a fuzzer) does not allocate and fault in a megabyte and a
// half each time; all else is freed.
void TranspositionTable::clear() {
  constexpr size_t KEPT_SLOTS = 16 * MIN_SLOTS;  // 128 KB
  if (slots_.size() > KEPT_SLOTS) {
    std::vector<uint64_t>().swap(slots_);
  } else if (count_ * 8 < slots_.size()) {
    // Few entries: free their slots one by one, newest first. Undoing the inserts
    // in reverse order finds each record where it was put, since the slots
    // between its home and its place were taken by older records (a rehash
    // reinserts in record order too).
    for (uint64_t n = count_; n-- > 0;) {
      const PositionKey key = record(n).key;
      slots_[find_slot(key, index_hash(key, index_key_))] = 0;
    }
  } else {
    std::fill(slots_.begin(), slots_.end(), 0);
  }
  if (chunks_.size() > 1) chunks_.resize(1);
  constexpr size_t SMALL = 1024;
  empty_keeping_small(spills_, SMALL);
  empty_keeping_small(free_spills_, SMALL);  // still covers every spill: there are none
  empty_keeping_small(wide_depths_, SMALL);
  wide_depth_numbers_.clear();
  count_ = 0;
}

void TranspositionTable::reserve(uint64_t entries) {
  if (index_too_full(entries, slots_.size())) rehash(entries + entries / 4 + 1);
}

TableStats TranspositionTable::stats() const {
  TableStats s;
  s.entries = count_;
  s.spilled = spills_.size() - free_spills_.size();
  s.spill_capacity = spills_.size();
  s.wide_depths = wide_depths_.size();
  for (uint64_t slot : slots_) s.used_slots += slot != 0;
  return s;
}

uint64_t TranspositionTable::memory_bytes() const {
  uint64_t bytes =
      slots_.capacity() * sizeof(uint64_t) + chunks_.size() * CHUNK_RECORDS * sizeof(TableRecord) +
      spills_.capacity() * sizeof(TableSpill) + free_spills_.capacity() * sizeof(uint32_t);
  for (const TableSpill& s : spills_) bytes += s.moves.capacity() * sizeof(Move);
  // A map node: the pair and the tree's three links and colour, rounded as malloc does.
  bytes += wide_depths_.capacity() * sizeof(int32_t) + wide_depth_numbers_.size() * 48;
  return bytes;
}

}  // namespace flipcore
