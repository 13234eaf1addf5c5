// The batch's side of a load (see table_batch.hpp): staging arrays that grow
// as records arrive, the sort that puts a segment's records in hash order and
// keeps the last of each key, the build of an empty segment from them, and
// put_batch, which sorts segments out on a few threads and then puts them
// into the table on the calling thread.
#include "search/table_batch.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "search/table_slots.hpp"

namespace flipcore {
using namespace table_slots;
namespace {

// Below this many records a load is sorted out on the calling thread alone:
// starting threads would cost more than it saves.
constexpr size_t THREADED_FROM = size_t{1} << 16;
// A segment's records are sorted to drop repeated keys when its array is full
// and it holds this many more than twice its share: a file of one key repeated
// then costs a few slots, not a slot a record.
constexpr uint32_t CROWDED = 4096;

// One stable counting pass of a radix sort on the tag's byte at `shift`.
void radix_pass(const TableSlot* from, TableSlot* to, uint32_t n, int shift) {
  uint32_t at[256] = {};
  for (uint32_t i = 0; i < n; ++i) ++at[from[i].tag >> shift & 255];
  for (uint32_t b = 0, sum = 0; b < 256; ++b) {
    const uint32_t count = at[b];
    at[b] = sum;
    sum += count;
  }
  for (uint32_t i = 0; i < n; ++i) to[at[from[i].tag >> shift & 255]++] = from[i];
}

uint64_t hash_bits(const TableSlot& s) { return s.tag >> TranspositionTable::SEGMENT_BITS; }

// Sorts `n` slots by hash, stably (a key's records keep their order): passes
// of a radix sort on the top bytes of the tag (two, three for a huge segment,
// so that few entries share a bucket) and a pass of insertion sort over the
// whole hash, which only ever moves an entry past the few that share its
// bytes. `scratch` has room for n.
void sort_by_hash(TableSlot* slots, uint32_t n, TableSlot* scratch) {
  constexpr uint32_t FEW = 32;  // left to the insertion sort alone
  if (n > FEW) {
    const int passes = n > (uint32_t{1} << 20) ? 3 : 2;
    TableSlot* from = slots;
    TableSlot* to = scratch;
    for (int p = passes; p > 0; --p) {
      radix_pass(from, to, n, 64 - 8 * p);
      std::swap(from, to);
    }
    if (from != slots) std::memcpy(static_cast<void*>(slots), from, size_t{n} * sizeof(TableSlot));
  }
  for (uint32_t i = 1; i < n; ++i) {
    if (hash_bits(slots[i - 1]) <= hash_bits(slots[i])) continue;
    const TableSlot e = slots[i];
    uint32_t at = i;
    for (; at > 0 && hash_bits(slots[at - 1]) > hash_bits(e); --at) slots[at] = slots[at - 1];
    slots[at] = e;
  }
}

}  // namespace

// A full array grows, by doubling, unless it is crowded by repeated keys and
// dropping them makes room enough.
void TableBatch::make_room(Bucket& b) {
  if (b.count >= CROWDED && b.count - CROWDED > 2 * (size_ / TranspositionTable::SEGMENTS)) {
    if (scratch_size_ < b.count) {
      scratch_.reset(new TableSlot[b.count]);
      scratch_size_ = b.count;
    }
    const uint32_t before = b.count;
    sort_by_hash(b.slots, b.count, scratch_.get());
    uint32_t kept = 0;
    for (uint32_t i = 0; i < b.count; ++i)
      if (i + 1 == b.count || hash_bits(b.slots[i]) != hash_bits(b.slots[i + 1]))
        b.slots[kept++] = b.slots[i];
    b.count = kept;
    size_ -= before - kept;
    if (kept <= b.capacity / 2) return;
  }
  const uint32_t capacity = b.capacity == 0 ? PAGE_SLOTS : fitted(uint64_t{b.capacity} * 2);
  b.slots = resize_slots(b.slots, b.capacity, capacity, b.count);
  b.capacity = capacity;
}

uint32_t TableBatch::keep_aside(uint64_t hash, double value, uint8_t flag, int32_t depth,
                                const Move* moves, uint32_t count) {
  if (aside_.size() >= UINT32_MAX) throw std::bad_alloc();
  far_moves_.insert(far_moves_.end(), moves, moves + count);
  try {
    aside_.push_back(Aside{hash, value, depth, flag, false, count, far_moves_.size() - count});
  } catch (...) {
    far_moves_.resize(far_moves_.size() - count);
    throw;
  }
  return static_cast<uint32_t>(aside_.size() - 1);
}

// The records in hash order, the last of each key kept: the stand-ins among
// those are marked as winning and dropped from the array, the others close up.
// Returns the stand-ins that won.
uint32_t TableBatch::sort_and_keep_last(Bucket& b, TableSlot* scratch) {
  sort_by_hash(b.slots, b.count, scratch);
  uint32_t kept = 0, aside = 0;
  for (uint32_t i = 0; i < b.count; ++i) {
    const TableSlot& e = b.slots[i];
    if (i + 1 < b.count && hash_bits(e) == hash_bits(b.slots[i + 1])) continue;  // the later wins
    if ((e.tag & STAND_IN) == STAND_IN) {
      aside_[e.payload].wins = true;  // a segment's own: no other thread writes it
      ++aside;
    } else {
      b.slots[kept++] = e;
    }
  }
  b.count = kept;
  return aside;
}

// Sorts a segment's records out, and builds them into the segment's slots when
// the segment is empty: copied aside in hash order, the array resized to the
// slots the entries get (the records' pages are reused), cleared and refilled
// in one pass. A failed allocation leaves them sorted, for a merge. Touches
// nothing but the segment's bucket and stand-ins.
void TableBatch::sort_out(uint32_t segment, bool into_empty, TableSlot* scratch) {
  Bucket& b = buckets_[segment];
  if (b.count == 0) return;
  b.kept_aside = sort_and_keep_last(b, scratch);
  if (!into_empty || b.count == 0) return;
  try {
    const uint32_t capacity = built_capacity(uint64_t{b.count} + b.kept_aside, segment);
    std::memcpy(static_cast<void*>(scratch), b.slots, size_t{b.count} * sizeof(TableSlot));
    b.slots = resize_slots(b.slots, b.capacity, capacity, 0);
    b.capacity = capacity;
    std::memset(static_cast<void*>(b.slots), 0, size_t{capacity} * sizeof(TableSlot));
    fill_in_home_order(b.slots, capacity, scratch, b.count);
    b.built = true;
  } catch (const std::bad_alloc&) {
    // The array as it was: its entries still sorted.
  }
}

// Every segment sorted out, on up to MAX_THREADS threads that take the next
// segment in turn, each with a scratch array of its own. Where a thread or its
// scratch cannot be had, fewer do the work; the calling thread always takes part.
void TableBatch::sort_out_all(const bool (&into_empty)[TranspositionTable::SEGMENTS]) {
  uint32_t most = 0;
  for (const Bucket& b : buckets_) most = std::max(most, b.count);
  unsigned threads = threads_;
  if (threads == 0)
    threads =
        size_ < THREADED_FROM ? 1 : std::min(MAX_THREADS, std::thread::hardware_concurrency());
  threads = std::max(1u, std::min(threads, MAX_THREADS));
  std::unique_ptr<TableSlot[]> scratch[MAX_THREADS];
  scratch[0].reset(new TableSlot[std::max(most, 1u)]);
  std::atomic<uint32_t> next{0};
  const auto work = [&](TableSlot* own) {
    for (uint32_t n;
         (n = next.fetch_add(1, std::memory_order_relaxed)) < TranspositionTable::SEGMENTS;)
      sort_out(n, into_empty[n], own);
  };
  std::thread helpers[MAX_THREADS];
  unsigned started = 1;
  for (; started < threads; ++started) {
    try {
      scratch[started].reset(new TableSlot[most]);
      helpers[started] = std::thread(work, scratch[started].get());
    } catch (const std::bad_alloc&) {
      break;
    } catch (const std::system_error&) {
      break;
    }
  }
  work(scratch[0].get());
  for (unsigned t = 1; t < started; ++t) helpers[t].join();
}

void TableBatch::empty_out() {
  for (Bucket& b : buckets_) {
    free_slots(b.slots, b.capacity);
    b = Bucket{};
  }
  size_ = 0;
  aside_.clear();
  far_moves_.clear();
  scratch_.reset();
  scratch_size_ = 0;
}

// Builds or merges each segment's entries (see TableBatch::sort_out), then
// puts the kept-aside entries that won one by one: their keys are distinct,
// and room for their spills is made first.
void TranspositionTable::put_batch(TableBatch& batch) {
  struct Emptied {
    TableBatch& batch;
    ~Emptied() { batch.empty_out(); }
  } emptied{batch};
  if (batch.empty()) return;
  assert(batch.index_key_.first == index_key_.first &&
         batch.index_key_.second == index_key_.second);
  bool into_empty[SEGMENTS];
  for (uint32_t n = 0; n < SEGMENTS; ++n) into_empty[n] = segments_[n].count == 0;
  batch.sort_out_all(into_empty);
  ++changes_;
  uint64_t aside = 0;
  for (uint32_t n = 0; n < SEGMENTS; ++n) {
    TableBatch::Bucket& b = batch.buckets_[n];
    Segment& s = segments_[n];
    aside += b.kept_aside;
    if (b.built) {
      assert(s.count == 0);
      free_slots(s.slots, s.capacity);
      s.slots = b.slots;
      s.capacity = b.capacity;
      s.count = b.count;
      count_ += b.count;
      ++s.version;
      b = TableBatch::Bucket{};
      assert(in_home_order(s));
    } else if (b.count > 0) {
      make_room(n, uint64_t{b.count} + b.kept_aside);
      if (carried_.size() < size_t{b.count} + 1) carried_.resize(size_t{b.count} + 1);
      merge_into(n, b.slots, b.count);
    }
  }
  reserve_spills(aside);
  for (const TableBatch::Aside& e : batch.aside_)
    if (e.wins)
      put_hashed(e.hash, e.value, e.flag, e.depth, batch.far_moves_.data() + e.first, e.count);
}

}  // namespace flipcore
