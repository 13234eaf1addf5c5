#include "search/table.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>

#include "search/table_slots.hpp"

namespace flipcore {
using namespace table_slots;
namespace {

// How far slot `i` lies past `home`, going round the end.
uint32_t distance(uint32_t i, uint32_t home, uint32_t capacity) {
  return i >= home ? i - home : i + capacity - home;
}

bool on_board(Move m) { return m.col >= 0 && m.col < 8 && m.row >= 0 && m.row < 8; }

int flag_code(uint8_t flag) {
  switch (flag) {
    case FLAG_EXACT:
      return 0;
    case FLAG_LOWER:
      return 1;
    case FLAG_UPPER:
      return 2;
    default:
      return -1;
  }
}

// Empties `v`, keeping its storage only when it is small.
template <typename Vector>
void empty_keeping_small(Vector& v, size_t keep) {
  if (v.capacity() <= keep) v.clear();
  else Vector().swap(v);
}

}  // namespace

TranspositionTable::TranspositionTable(IndexKey index_key)
    : index_key_(index_key), segments_(SEGMENTS) {}

TranspositionTable::~TranspositionTable() { release(); }

TranspositionTable::TranspositionTable(TranspositionTable&& other)
    : TranspositionTable(other.index_key_) {
  *this = std::move(other);
}

TranspositionTable& TranspositionTable::operator=(TranspositionTable&& other) {
  std::swap(index_key_, other.index_key_);
  segments_.swap(other.segments_);
  std::swap(count_, other.count_);
  ++changes_;
  ++other.changes_;
  std::swap(scratch_, other.scratch_);
  std::swap(scratch_capacity_, other.scratch_capacity_);
  spills_.swap(other.spills_);
  free_spills_.swap(other.free_spills_);
  wide_depths_.swap(other.wide_depths_);
  wide_depth_numbers_.swap(other.wide_depth_numbers_);
  return *this;
}

void TranspositionTable::release() {
  for (Segment& s : segments_) free_slots(s.slots, s.capacity);
  free_slots(scratch_, scratch_capacity_);
}

// Walks the key's segment from its home slot: stops at the key, at a free slot
// or at the first entry closer to its own home than the key would be, which is
// where the key goes.
void TranspositionTable::locate(uint64_t hash, TableCursor& at) const {
  const Segment& s = segments_[segment_of(hash)];
  at.hash_ = hash;
  at.version_ = s.version;
  at.found_ = false;
  at.slot_ = 0;
  if (s.capacity == 0) return;
  const uint64_t tag = hash << TAG_SHIFT;
  uint32_t i = home_of(tag, s.capacity);
  for (uint32_t travelled = 0;; ++travelled) {
    assert(travelled < s.capacity);
    const uint64_t t = s.slots[i].tag;
    if (t == 0) break;
    if (((t ^ tag) >> TAG_SHIFT) == 0) {
      at.found_ = true;
      break;
    }
    if (distance(i, home_of(t, s.capacity), s.capacity) < travelled) break;
    if (++i == s.capacity) i = 0;
  }
  at.slot_ = i;
}

bool TranspositionTable::cursor_is_current(const TableCursor& at) const {
  return at.version_ == segments_[segment_of(at.hash_)].version;
}

// Puts `entry` at `slot`, the place `locate` found for it, and moves the run of
// entries from there on one slot further, up to the first free slot: they stay
// in the order of their homes.
void TranspositionTable::insert_at(Segment& s, uint32_t slot, const TableSlot& entry) {
  assert(s.count + 1 < s.capacity);
  TableSlot carry = entry;
  for (uint32_t i = slot;;) {
    std::swap(carry, s.slots[i]);
    if (carry.tag == 0) break;
    if (++i == s.capacity) i = 0;
  }
  ++s.count;
  ++s.version;
}

// Moves the segment's entries into at least `wanted` slots. Allocates before it
// changes anything, so a failed allocation leaves the segment as it was. A mapped
// segment is extended in place.
//
// The entries wait in the scratch block, in the order of their hashes: slot
// order is home order apart from the run that wraps round the end (moved to the
// back) and ties of a home (put in order by a pass of insertion sort, which only
// ever moves an entry past the few that share its home). Homes keep that order
// in any capacity, so refilling is one pass, each entry at its home or just
// after the one before; the few that run off the end go round as ordinary
// inserts.
void TranspositionTable::grow(Segment& s, uint32_t wanted) {
  ++changes_;
  const uint32_t capacity = fitted(wanted);
  assert(capacity > s.capacity && uint64_t{s.count} * 10 < uint64_t{capacity} * 9);
  if (scratch_capacity_ < s.count) {
    const uint32_t room = fitted(uint64_t{s.count} + s.count / 4);
    TableSlot* bigger = allocate_slots(room);
    free_slots(scratch_, scratch_capacity_);
    scratch_ = bigger;
    scratch_capacity_ = room;
  }
  TableSlot* slots = is_mapped(s.capacity) ? extend_slots(s.slots, s.capacity, capacity)
                                           : allocate_slots(capacity);
  const TableSlot* old = is_mapped(s.capacity) ? slots : s.slots;
  uint32_t wrapped = 0;
  while (wrapped < s.capacity && old[wrapped].tag != 0 &&
         home_of(old[wrapped].tag, s.capacity) > wrapped)
    ++wrapped;
  uint32_t kept = 0;
  const auto keep = [&](const TableSlot& e) {
    uint32_t at = kept++;
    for (; at > 0 && scratch_[at - 1].tag >> 32 > e.tag >> 32; --at)
      scratch_[at] = scratch_[at - 1];
    scratch_[at] = e;
  };
  for (uint32_t i = wrapped; i < s.capacity; ++i)
    if (old[i].tag != 0) keep(old[i]);
  for (uint32_t i = 0; i < wrapped; ++i) keep(old[i]);
  assert(kept == s.count);
  if (is_mapped(s.capacity)) {
    std::memset(static_cast<void*>(slots), 0, size_t{s.capacity} * sizeof(TableSlot));
  } else {
    free_slots(s.slots, s.capacity);
  }
  fill_in_home_order(slots, capacity, scratch_, kept);
  s.slots = slots;
  s.capacity = capacity;
  ++s.version;
  assert(in_home_order(s));
}

// The invariant that lets a probe stop early: an entry right after a free slot
// sits at its home, and along a run each entry is at most one slot further from
// its home than the entry before it.
bool TranspositionTable::in_home_order(const Segment& s) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < s.capacity; ++i) {
    if (s.slots[i].tag == 0) continue;
    ++count;
    const uint32_t before = i == 0 ? s.capacity - 1 : i - 1;
    const uint32_t mine = distance(i, home_of(s.slots[i].tag, s.capacity), s.capacity);
    if (s.slots[before].tag == 0) {
      if (mine != 0) return false;
    } else if (mine > distance(before, home_of(s.slots[before].tag, s.capacity), s.capacity) + 1) {
      return false;
    }
  }
  return count == s.count;
}

// The code of a depth in the payload, numbering a new depth outside 0..127 in the
// side list; false when the list is full.
bool TranspositionTable::depth_code(int32_t depth, uint32_t& code) {
  if (depth >= 0 && depth < int32_t{NARROW_DEPTHS}) {
    code = static_cast<uint32_t>(depth);
    return true;
  }
  const auto known = wide_depth_numbers_.find(depth);
  if (known != wide_depth_numbers_.end()) {
    code = NARROW_DEPTHS + known->second;
    return true;
  }
  if (wide_depths_.size() >= WIDE_DEPTHS) return false;
  const auto number = static_cast<uint8_t>(wide_depths_.size());
  wide_depths_.push_back(depth);
  try {
    wide_depth_numbers_.emplace(depth, number);
  } catch (...) {
    wide_depths_.pop_back();
    throw;
  }
  code = NARROW_DEPTHS + number;
  return true;
}

// Tag bits and payload for an entry's flag, depth and moves, replacing those of
// `old` (null for a new entry). Any allocation happens before anything changes;
// the old entry's spill is reused, or freed when the entry no longer needs one.
template <typename MoveAt>
TranspositionTable::Shape TranspositionTable::shape_for(const TableSlot* old, uint8_t flag,
                                                        int32_t depth, uint32_t count,
                                                        MoveAt move_at) {
  const bool had_spill = old && is_spilled(*old);
  const int code_of_flag = flag_code(flag);
  bool fits = code_of_flag >= 0 && count <= INLINE_MOVES;
  for (uint32_t i = 0; fits && i < count; ++i) fits = on_board(move_at(i));
  uint32_t code;
  if (fits && depth_code(depth, code)) {
    uint32_t squares = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const Move m = move_at(i);
      squares |= static_cast<uint32_t>(square_of(m.col, m.row)) << (SQUARE_BITS * i);
    }
    if (had_spill) {
      std::vector<Move>().swap(spills_[old->payload].moves);  // frees the old list
      free_spills_.push_back(old->payload);  // within capacity: cannot throw
    }
    return Shape{IN_USE | uint64_t(code_of_flag) << FLAG_SHIFT | uint64_t{count} << COUNT_SHIFT,
                 squares | code << DEPTH_SHIFT};
  }
  std::vector<Move> moves(count);
  for (uint32_t i = 0; i < count; ++i) moves[i] = move_at(i);
  uint32_t number;
  if (had_spill) {
    number = old->payload;
  } else if (!free_spills_.empty()) {
    number = free_spills_.back();
    free_spills_.pop_back();
  } else {
    if (spills_.size() >= UINT32_MAX) throw std::bad_alloc();
    if (free_spills_.capacity() <= spills_.size())
      free_spills_.reserve(std::max<size_t>(16, 2 * spills_.size()));
    spills_.push_back(TableSpill{0, 0, {}});
    number = static_cast<uint32_t>(spills_.size() - 1);
  }
  spills_[number].depth = depth;
  spills_[number].flag = flag;
  spills_[number].moves.swap(moves);
  return Shape{IN_USE | SPILLED << FLAG_SHIFT, number};
}

// Writes an entry where `at` says its key is or goes; walks again when the
// segment changed since `at` was set.
template <typename MoveAt>
void TranspositionTable::upsert(const TableCursor& cursor, double value, uint8_t flag,
                                int32_t depth, uint32_t count, MoveAt move_at) {
  ++changes_;
  TableCursor at = cursor;
  if (!cursor_is_current(at)) locate(at.hash_, at);
  Segment& s = segments_[segment_of(at.hash_)];
  if (at.found_) {
    TableSlot& slot = s.slots[at.slot_];
    const Shape shape = shape_for(&slot, flag, depth, count, move_at);
    slot.tag = (slot.tag >> TAG_SHIFT << TAG_SHIFT) | shape.bits;
    slot.value = value;
    slot.payload = shape.payload;
    return;
  }
  if (too_full(uint64_t{s.count} + 1, s.capacity, segment_of(at.hash_))) {
    grow(s, grown(s.capacity));
    locate(at.hash_, at);
  }
  const Shape shape = shape_for(nullptr, flag, depth, count, move_at);
  insert_at(s, at.slot_, TableSlot{at.hash_ << TAG_SHIFT | shape.bits, value, shape.payload});
  ++count_;
}

// Room for `more` new entries in the segment without a growth (by at least the
// usual step, so that a series of batches does not grow it by a little each).
void TranspositionTable::make_room(uint32_t segment, uint64_t more) {
  Segment& s = segments_[segment];
  const uint64_t entries = uint64_t{s.count} + more;
  if (!too_full(entries, s.capacity, segment)) return;
  const uint64_t wanted =
      std::max<uint64_t>(entries * 80 / (72 - segment % 8) + 1, grown(s.capacity));
  if (wanted > UINT32_MAX) throw std::bad_alloc();
  grow(s, static_cast<uint32_t>(wanted));
}

// Room for `more` new spills, so that taking one does not reallocate the lists.
void TranspositionTable::reserve_spills(uint64_t more) {
  if (more == 0) return;
  const uint64_t spills = spills_.size() + more;
  if (spills >= UINT32_MAX) throw std::bad_alloc();
  if (spills_.capacity() < spills) spills_.reserve(spills);
  if (free_spills_.capacity() <= spills) free_spills_.reserve(spills + 1);
}

// An entry whose flag, depth and moves fit its slot, with no spill to look up:
// the common case, written without shape_for's general path.
void TranspositionTable::put_inline(uint64_t hash, double value, uint64_t bits, uint32_t payload) {
  TableCursor at;
  locate(hash, at);
  store_inline(at, value, bits, payload);
}

// Of a segment whose positions count from the free slot `start`: overwrites
// the old entry of `entry`'s key, if it is among those of (rotated) home `home`
// just before position q (a merge puts the old before the new among equal
// homes, so the old one is there if anywhere).
bool TranspositionTable::replaced_before(Segment& s, uint32_t start, uint32_t q,
                                         const TableSlot& entry, uint32_t home) {
  for (uint32_t p = q; p-- > 0;) {
    const uint32_t i = p + start;
    TableSlot& old = s.slots[i >= s.capacity ? i - s.capacity : i];
    if (old.tag == 0) return false;
    const uint32_t h = home_of(old.tag, s.capacity);
    if ((h >= start ? h - start : h + s.capacity - start) != home) return false;
    if ((old.tag ^ entry.tag) >> TAG_SHIFT) continue;
    if (is_spilled(old)) {
      std::vector<Move>().swap(spills_[old.payload].moves);  // frees the old list
      free_spills_.push_back(old.payload);  // within capacity: cannot throw
    }
    old = entry;
    return true;
  }
  return false;
}

// Merges a segment's new entries, all inline, distinct and in the order of
// their hashes (so of their homes), into the segment in one walk, as a merge of
// two sorted runs: the segment's slots are already in home order. The walk
// starts at a free slot, which no run crosses, and counts positions from there
// (rotated homes), so that nothing wraps round the end on the way. It goes from
// one new entry's home to the next, passing the entries that stay where they
// are; where a new entry goes, the entries from there on are lifted into a ring
// and put back one slot further each, up to the next free slot. Of entries with
// the same home the old come first, so that a key already there is met before
// its new entry is placed: it is among the entries of that home just before the
// place, and is overwritten in place. A walk that comes round to where it
// started puts what is left as single inserts. Takes no allocation: the room
// and the scratch were made beforehand.
void TranspositionTable::merge_into(uint32_t segment, const TableSlot* incoming, size_t n) {
  constexpr size_t FEW = 4;  // where setting up the walk costs more than it saves
  if (n <= FEW) {
    for (size_t k = 0; k < n; ++k) {
      const uint64_t hash = uint64_t{segment} << (64 - SEGMENT_BITS) | incoming[k].tag >> TAG_SHIFT;
      put_inline(hash, incoming[k].value, incoming[k].tag & ((uint64_t{1} << TAG_SHIFT) - 1),
                 incoming[k].payload);
    }
    return;
  }
  ++changes_;
  Segment& s = segments_[segment];
  TableSlot* const slots = s.slots;
  const uint32_t capacity = s.capacity;
  assert(uint64_t{s.count} + n < capacity);
  uint32_t start = 0;
  while (slots[start].tag != 0) ++start;
  const auto rotated = [&](uint64_t tag) {
    const uint32_t home = home_of(tag, capacity);
    return home >= start ? home - start : home + capacity - start;
  };
  const auto slot_at = [&](uint32_t q) -> TableSlot& {
    const uint32_t i = q + start;
    return slots[i >= capacity ? i - capacity : i];
  };
  // In rotated order the entries whose homes are at or after `start` come first.
  size_t split = 0;
  while (split < n && home_of(incoming[split].tag, capacity) < start) ++split;
  const auto incoming_at = [&](size_t k) -> const TableSlot& {
    const size_t j = split + k;
    return incoming[j >= n ? j - n : j];
  };
  // The new keys are distinct: only an entry that was there may share one.
  const bool had_entries = s.count > 0;
  const auto replaced = [&](uint32_t q, const TableSlot& entry, uint32_t home) {
    return had_entries && replaced_before(s, start, q, entry, home);
  };
  TableSlot* const ring = carried_.data();
  const size_t ring_size = n + 1;  // more than the entries ever lifted at once
  size_t head = 0, lifted = 0;
  const auto lift = [&](const TableSlot& e) {
    size_t at = head + lifted++;
    ring[at >= ring_size ? at - ring_size : at] = e;
  };
  // A sparse batch (a file in no particular order) has its new entries far
  // apart: each one's home is fetched well before the walk gets there.
  constexpr size_t AHEAD = 16;
  const auto fetch = [&](size_t k) {
    if (k < n) __builtin_prefetch(slots + home_of(incoming_at(k).tag, capacity));
  };
  for (size_t k = 0; k < AHEAD; ++k) fetch(k);
  uint32_t q = 0, added = 0;
  size_t k = 0, fetched = AHEAD;
  while ((k < n || lifted > 0) && q < capacity) {
    if (fetched <= k + AHEAD) fetch(fetched++);
    TableSlot& slot = slot_at(q);
    if (lifted == 0) {
      const TableSlot& e = incoming_at(k);
      const uint32_t home = rotated(e.tag);
      if (q < home) {
        q = home;
      } else if (slot.tag != 0 && rotated(slot.tag) <= home) {
        ++q;  // stays: it comes before the new entry
      } else if (replaced(q, e, home)) {
        ++k;
      } else {
        if (slot.tag != 0) lift(slot);
        slot = e;
        ++k, ++q, ++added;
      }
      continue;
    }
    const TableSlot first = ring[head];
    if (k < n && rotated(incoming_at(k).tag) < rotated(first.tag)) {
      const TableSlot& e = incoming_at(k);
      if (replaced(q, e, rotated(e.tag))) {
        ++k;
        continue;
      }
      if (slot.tag != 0) lift(slot);
      slot = e;
      ++k, ++q, ++added;
      continue;
    }
    head = head + 1 == ring_size ? 0 : head + 1;
    --lifted;
    if (slot.tag != 0) lift(slot);
    slot = first;
    ++q;
  }
  s.count += added;
  count_ += added;
  ++s.version;
  // Come round to the start: the slots are in home order again, short of the
  // lifted entries (none of them is in the segment now) and the new ones left.
  for (; lifted > 0; --lifted) {
    place(slots, capacity, ring[head]);
    head = head + 1 == ring_size ? 0 : head + 1;
  }
  for (; k < n; ++k) {
    const TableSlot& e = incoming_at(k);
    const uint64_t hash = uint64_t{segment} << (64 - SEGMENT_BITS) | e.tag >> TAG_SHIFT;
    put_inline(hash, e.value, e.tag & ((uint64_t{1} << TAG_SHIFT) - 1), e.payload);
  }
  assert(in_home_order(s));
}

// About 0.618 of the capacity, prime to it, so that the visit goes through every
// slot once and neighbours in the visit lie far apart.
uint32_t TranspositionTable::scattering_stride(uint32_t capacity) {
  uint32_t stride = static_cast<uint32_t>(uint64_t{capacity} * 0x9E3779B9u >> 32) | 1;
  while (std::gcd(stride, capacity) != 1) stride += 2;
  return stride % capacity;
}

void TranspositionTable::warm(const Segment& s) {
  const char* p = reinterpret_cast<const char*>(s.slots);
  const size_t bytes = size_t{s.capacity} * sizeof(TableSlot);
  uint64_t sum = 0;
  for (size_t at = 0; at < bytes; at += 64) sum += static_cast<unsigned char>(p[at]);
  asm volatile("" : : "r"(sum));  // keeps the reads
}

bool TranspositionTable::probe(PositionKey key, int32_t depth, double& alpha, double& beta,
                               double& value, TableCursor& at) {
  return probe_hashed(key, index_hash(key, index_key_), depth, alpha, beta, value, at);
}

bool TranspositionTable::probe_hashed(PositionKey key, uint64_t hash, int32_t depth, double& alpha,
                                      double& beta, double& value, TableCursor& at) {
  assert(hash == index_hash(key, index_key_));
  locate(hash, at);
  at.key_ = key;
  if (!at.found_) return false;
  const TableSlot& s = segments_[segment_of(at.hash_)].slots[at.slot_];
  if (depth_of(s) < depth) return false;
  const uint8_t flag = flag_of(s);
  if (flag == FLAG_UPPER) {
    if (s.value < beta) beta = s.value;
  } else if (flag == FLAG_LOWER) {
    if (s.value > alpha) alpha = s.value;
  }  // a flag byte from a file that is neither exact nor a bound narrows nothing
  if (flag == FLAG_EXACT || alpha >= beta) {
    value = s.value;
    return true;
  }
  return false;
}

std::vector<Move> TranspositionTable::moves_at(const TableCursor& at) const {
  assert(at.found_ && cursor_is_current(at));
  uint8_t squares[INLINE_MOVES];
  const MovesView view = moves_of(segments_[segment_of(at.hash_)].slots[at.slot_], squares);
  std::vector<Move> moves(view.count);
  for (uint32_t i = 0; i < view.count; ++i) moves[i] = view[i];
  return moves;
}

uint8_t bound_flag(double value, double alpha0, double beta0) {
  if (value <= alpha0) return FLAG_UPPER;
  if (value >= beta0) return FLAG_LOWER;
  return FLAG_EXACT;
}

// A search's entry nearly always fits its slot: a bound flag, a depth below
// NARROW_DEPTHS, at most INLINE_MOVES squares. Those are packed here directly;
// anything else takes upsert's general path.
void TranspositionTable::store(const TableCursor& at, PositionKey key, double value, double alpha0,
                               double beta0, int32_t depth, const uint8_t* squares,
                               uint32_t count) {
  TableCursor cursor = at;
  if (cursor.version_ == 0 || cursor.key_ != key) {  // unset, or another key's: walk afresh
    cursor = TableCursor{};
    cursor.hash_ = index_hash(key, index_key_);
  }
  const uint8_t flag = bound_flag(value, alpha0, beta0);
  if (count <= INLINE_MOVES && depth >= 0 && depth < int32_t{NARROW_DEPTHS}) {
    uint32_t payload = static_cast<uint32_t>(depth) << DEPTH_SHIFT;
    uint32_t off_board = 0;
    for (uint32_t i = 0; i < count; ++i) {
      off_board |= squares[i];
      payload |= uint32_t{squares[i]} << (SQUARE_BITS * i);
    }
    if (off_board < SQUARES) {
      const uint64_t code = flag == FLAG_EXACT ? 0 : flag == FLAG_LOWER ? 1 : 2;
      store_inline(cursor, value, IN_USE | code << FLAG_SHIFT | uint64_t{count} << COUNT_SHIFT,
                   payload);
      return;
    }
  }
  upsert(cursor, value, flag, depth, count,
         [squares](uint32_t i) { return Move{col_of(squares[i]), row_of(squares[i])}; });
}

// upsert for an entry whose shape is known to fit its slot.
void TranspositionTable::store_inline(TableCursor& at, double value, uint64_t bits,
                                      uint32_t payload) {
  ++changes_;
  if (!cursor_is_current(at)) locate(at.hash_, at);
  Segment& s = segments_[segment_of(at.hash_)];
  if (at.found_) {
    TableSlot& slot = s.slots[at.slot_];
    if (is_spilled(slot)) {
      std::vector<Move>().swap(spills_[slot.payload].moves);  // frees the old list
      free_spills_.push_back(slot.payload);  // within capacity: cannot throw
    }
    slot.tag = (slot.tag >> TAG_SHIFT << TAG_SHIFT) | bits;
    slot.value = value;
    slot.payload = payload;
    return;
  }
  if (too_full(uint64_t{s.count} + 1, s.capacity, segment_of(at.hash_))) {
    grow(s, grown(s.capacity));
    locate(at.hash_, at);
  }
  insert_at(s, at.slot_, TableSlot{at.hash_ << TAG_SHIFT | bits, value, payload});
  ++count_;
}

void TranspositionTable::put(PositionKey key, double value, uint8_t flag, int32_t depth,
                             const Move* moves, uint32_t count) {
  put_hashed(index_hash(key, index_key_), value, flag, depth, moves, count);
}

void TranspositionTable::put_hashed(uint64_t hash, double value, uint8_t flag, int32_t depth,
                                    const Move* moves, uint32_t count) {
  TableCursor at;
  at.hash_ = hash;
  upsert(at, value, flag, depth, count, [moves](uint32_t i) { return moves[i]; });
}

void TranspositionTable::put(PositionKey key, const TableEntry& entry) {
  put(key, entry.value, entry.flag, entry.depth, entry.moves.data(),
      static_cast<uint32_t>(entry.moves.size()));
}

std::optional<TableEntry> TranspositionTable::lookup(PositionKey key) const {
  TableCursor at;
  locate(index_hash(key, index_key_), at);
  if (!at.found_) return std::nullopt;
  const TableSlot& s = segments_[segment_of(at.hash_)].slots[at.slot_];
  uint8_t squares[INLINE_MOVES];
  const MovesView view = moves_of(s, squares);
  TableEntry entry{s.value, flag_of(s), depth_of(s), std::vector<Move>(view.count)};
  for (uint32_t i = 0; i < view.count; ++i) entry.moves[i] = view[i];
  return entry;
}

// Keeps the storage of segments still in their first block (zeroed) and small
// spill lists, so that a table that is emptied and filled again and again (a
// failed init, every input of a fuzzer) does not allocate each time; only
// segments that hold entries are touched. All else is freed.
void TranspositionTable::clear() {
  ++changes_;
  for (uint32_t n = 0; n < SEGMENTS; ++n) {
    Segment& s = segments_[n];
    if (s.capacity > FIRST_SLOTS) {
      free_slots(s.slots, s.capacity);
      s.slots = nullptr;
      s.capacity = 0;
    } else if (s.count != 0) {
      std::memset(static_cast<void*>(s.slots), 0, size_t{s.capacity} * sizeof(TableSlot));
    }
    s.count = 0;
    ++s.version;
  }
  free_slots(scratch_, scratch_capacity_);
  scratch_ = nullptr;
  scratch_capacity_ = 0;
  constexpr size_t SMALL = 1024;
  empty_keeping_small(spills_, SMALL);
  empty_keeping_small(free_spills_, SMALL);  // still covers every spill: there are none
  empty_keeping_small(wide_depths_, SMALL);
  wide_depth_numbers_.clear();
  count_ = 0;
}

// Sizes every segment for its share of `entries` with room for the spread of a
// random hash: six standard deviations and a few slots, which no segment of any
// table exceeds in practice (the chance is below one in a hundred million).
void TranspositionTable::reserve(uint64_t entries) {
  const double share = double(entries) / SEGMENTS;
  const auto wanted = static_cast<uint64_t>(std::ceil(share + 6 * std::sqrt(share))) + 8;
  for (uint32_t n = 0; n < SEGMENTS; ++n) {
    Segment& s = segments_[n];
    const uint64_t capacity = wanted * 80 / (72 - n % 8) + 1;  // just not too full
    if (capacity > UINT32_MAX) throw std::bad_alloc();
    if (s.capacity < capacity) grow(s, static_cast<uint32_t>(capacity));
  }
}

uint64_t TranspositionTable::memory_bytes() const {
  uint64_t bytes = segments_.capacity() * sizeof(Segment) + mapped_bytes(scratch_capacity_) +
                   spills_.capacity() * sizeof(TableSpill) +
                   free_spills_.capacity() * sizeof(uint32_t);
  for (const Segment& s : segments_)
    bytes += is_mapped(s.capacity) ? mapped_bytes(s.capacity) : s.capacity * sizeof(TableSlot);
  for (const TableSpill& s : spills_) bytes += s.moves.capacity() * sizeof(Move);
  // A map node: the pair and the tree's three links and colour, rounded as malloc does.
  bytes += wide_depths_.capacity() * sizeof(int32_t) + wide_depth_numbers_.size() * 48;
  return bytes;
}

TableStats TranspositionTable::stats() const {
  TableStats st;
  st.entries = count_;
  st.spill_capacity = spills_.size();
  st.wide_depths = wide_depths_.size();
  for (const Segment& s : segments_) {
    for (uint32_t i = 0; i < s.capacity; ++i) {
      st.used_slots += s.slots[i].tag != 0;
      st.spilled += s.slots[i].tag != 0 && is_spilled(s.slots[i]);
    }
  }
  return st;
}

}  // namespace flipcore
