// The batch's side of a load (see table_batch.hpp): staging arrays that grow
// as records arrive, the sort that puts a segment's records in hash order and
// keeps the last of each key, the build of an empty segment from them, and
// put_batch, which sorts segments out on a few threads and then puts them
// into the table on the calling thread.
#include "search/table_batch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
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

// A load expecting fewer records than this grows its arrays as they fill.
constexpr uint64_t PREFAULTED_FROM = uint64_t{1} << 18;
// The prefaulter's step in each array, and how far ahead of the records it
// goes: a quarter more than a segment's share of those staged, and two steps.
constexpr size_t PREFAULT_STEP = 16 * 1024;

// One stable counting pass of a radix sort on the tag's byte at `shift`.
void radix_pass(const TableSlot* from, TableSlot* to, uint32_t n, int shift) {
  uint32_t at[256] = {};
  for (uint32_t i = 0; i < n; ++i) ++at[from[i].tag >> shift & 255];
  for (uint32_t d = 0, sum = 0; d < 256; ++d) {
    const uint32_t count = at[d];
    at[d] = sum;
    sum += count;
  }
  for (uint32_t i = 0; i < n; ++i) to[at[from[i].tag >> shift & 255]++] = from[i];
}

uint64_t hash_bits(const TableSlot& s) { return s.tag >> TranspositionTable::SEGMENT_BITS; }

// Sorts `n` slots by hash, stably (a key's records keep their order): two
// passes of a radix sort on the tag's top two bytes (four on its top four for
// a huge segment, so that few entries share them), through `scratch` and
// back, then a pass of insertion sort over the whole hash, which only ever
// moves an entry past the few that share those bytes. Bytes: a pass's writes
// go to 256 places, each of which stays in the nearest cache.
void sort_by_hash(TableSlot* slots, TableSlot* scratch, uint32_t n) {
  constexpr uint32_t FEW = 32;  // left to the insertion sort alone
  if (n > FEW) {
    const int passes = n > (uint32_t{1} << 20) ? 4 : 2;
    for (int p = passes; p > 0; p -= 2) {
      radix_pass(slots, scratch, n, 64 - 8 * p);
      radix_pass(scratch, slots, n, 72 - 8 * p);
    }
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

// Each segment's array reserved as a segment built from its share of the
// records and a standard deviation of a random hash's spread: address space
// only, its pages faulted in by the prefaulter as records come, and the array
// the segment is built in unless the records outgrow it (one segment in six)
// or fall well short of it (see planned_capacity).
void TableBatch::expect(uint64_t records) {
  if (records < PREFAULTED_FROM || prefaulting_ || size_ != 0) return;
  const double share = double(records) / TranspositionTable::SEGMENTS;
  const auto wanted = static_cast<uint64_t>(std::ceil(share + std::sqrt(share))) + 8;
  TableSlot* slots[TranspositionTable::SEGMENTS];
  uint32_t capacities[TranspositionTable::SEGMENTS];
  for (uint32_t n = 0; n < TranspositionTable::SEGMENTS; ++n) {
    Bucket& b = buckets_[n];
    if (b.capacity == 0) {
      const uint32_t capacity = built_capacity(wanted, n);
      b.slots = reserve_slots(capacity);
      if (!b.slots) return;  // growing as they fill instead
      b.capacity = capacity;
    }
    slots[n] = b.slots;
    capacities[n] = b.capacity;
  }
  prefault(slots, capacities);
}

// Runs until stopped or done: round the arrays, a step in each that lags
// behind the records staged.
void TableBatch::prefault(TableSlot* const* slots, const uint32_t* capacities) {
  struct Array {
    char* at;
    size_t bytes;
    size_t done;
  };
  std::array<Array, TranspositionTable::SEGMENTS> arrays;
  for (uint32_t n = 0; n < TranspositionTable::SEGMENTS; ++n)
    arrays[n] = Array{reinterpret_cast<char*>(slots[n]), mapped_bytes(capacities[n]), 0};
  stop_.store(false);
  staged_.store(0);
  const auto run = [this, arrays]() mutable {
    while (!stop_.load(std::memory_order_acquire)) {
      const size_t share = staged_.load(std::memory_order_relaxed) / TranspositionTable::SEGMENTS;
      const size_t ahead = (share + share / 4) * sizeof(TableSlot) + 2 * PREFAULT_STEP;
      bool stepped = false, finished = true;
      for (Array& a : arrays) {
        const size_t limit = std::min(a.bytes, ahead);
        finished &= a.done == a.bytes;
        if (a.done >= limit) continue;
        const size_t step = std::min(PREFAULT_STEP, limit - a.done);
        populate(a.at + a.done, step);
        a.done += step;
        stepped = true;
      }
      if (finished) return;
      if (!stepped) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  try {
    prefaulter_ = std::thread(run);
    prefaulting_ = true;
  } catch (const std::system_error&) {
    // The loader faults the pages in itself.
  } catch (const std::bad_alloc&) {
  }
}

void TableBatch::stop_prefaulting() {
  if (!prefaulting_) return;
  stop_.store(true, std::memory_order_release);
  prefaulter_.join();
  prefaulting_ = false;
}

// A full array grows, by doubling, unless it is crowded by repeated keys and
// dropping them makes room enough.
void TableBatch::make_room(Bucket& b) {
  stop_prefaulting();  // the array may move
  if (b.count >= CROWDED && b.count - CROWDED > 2 * (size_ / TranspositionTable::SEGMENTS)) {
    if (scratch_size_ < b.count) {
      scratch_.reset(new TableSlot[b.count]);
      scratch_size_ = b.count;
    }
    const uint32_t before = b.count;
    sort_by_hash(b.slots, scratch_.get(), b.count);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < b.count; ++i) {
      const TableSlot e = b.slots[i];
      if (i + 1 == b.count || hash_bits(e) != hash_bits(b.slots[i + 1])) b.slots[kept++] = e;
      else if ((e.tag & STAND_IN) == STAND_IN) free_aside_.push_back(e.payload);  // has room
    }
    b.count = kept;
    size_ -= before - kept;
    if (kept <= b.capacity / 2) return;
  }
  const uint32_t capacity = fitted(uint64_t{b.capacity} * 2);
  b.slots = resize_slots(b.slots, b.capacity, capacity, b.count);
  b.capacity = capacity;
}

// In a free place, or a new one: room in the free list for it is made first,
// so that freeing it later cannot fail.
uint32_t TableBatch::keep_aside(uint64_t hash, double value, uint8_t flag, int32_t depth,
                                const Move* moves, uint32_t count) {
  uint32_t number;
  if (!free_aside_.empty()) {
    number = free_aside_.back();
    aside_[number].moves.assign(moves, moves + count);
    free_aside_.pop_back();
  } else {
    if (aside_.size() >= UINT32_MAX) throw std::bad_alloc();
    if (free_aside_.capacity() <= aside_.size())
      free_aside_.reserve(std::max<size_t>(16, 2 * aside_.size()));
    aside_.push_back(
        Aside{hash, value, depth, flag, false, std::vector<Move>(moves, moves + count)});
    number = static_cast<uint32_t>(aside_.size() - 1);
  }
  Aside& e = aside_[number];
  e.hash = hash;
  e.value = value;
  e.depth = depth;
  e.flag = flag;
  return number;
}

// The records sorted by hash, the last of each key copied to `sorted`: the
// stand-ins among those are marked as winning instead. Returns the stand-ins
// that won.
uint32_t TableBatch::sort_and_keep_last(Bucket& b, TableSlot* sorted) {
  sort_by_hash(b.slots, sorted, b.count);
  uint32_t kept = 0, aside = 0;
  for (uint32_t i = 0; i < b.count; ++i) {
    const TableSlot& e = b.slots[i];
    if (i + 1 < b.count && hash_bits(e) == hash_bits(b.slots[i + 1])) continue;  // the later wins
    if ((e.tag & STAND_IN) == STAND_IN) {
      aside_[e.payload].wins = true;  // a segment's own: no other thread writes it
      ++aside;
    } else {
      sorted[kept++] = e;
    }
  }
  b.count = kept;
  return aside;
}

// The slots of a segment built from `records`: those of its array when they
// are a few more than the records would get (an array reserved by expect),
// else those the records get.
uint32_t TableBatch::planned_capacity(uint32_t segment, uint64_t records, uint32_t capacity) {
  const uint32_t wanted = built_capacity(records, segment);
  return capacity >= wanted && capacity - wanted <= wanted / 8 ? capacity : wanted;
}

// Sorts a segment's records out, and builds them into the segment's slots when
// the segment is empty: the array (sized beforehand for the records, see
// sort_out_all) is cleared and refilled in one pass from the sorted entries,
// and sized again only when repeated keys leave it too large. A failed
// allocation leaves them sorted in the array, for a merge. Touches nothing but
// the segment's bucket and stand-ins.
void TableBatch::sort_out(uint32_t segment, bool into_empty, TableSlot* sorted) {
  Bucket& b = buckets_[segment];
  if (b.count == 0) return;
  b.kept_aside = sort_and_keep_last(b, sorted);
  if (into_empty && b.count > 0) {
    try {
      const uint32_t capacity =
          planned_capacity(segment, uint64_t{b.count} + b.kept_aside, b.capacity);
      if (capacity != b.capacity) {
        b.slots = resize_slots(b.slots, b.capacity, capacity, 0);
        b.capacity = capacity;
      }
      std::memset(static_cast<void*>(b.slots), 0, size_t{b.capacity} * sizeof(TableSlot));
      fill_in_home_order(b.slots, b.capacity, sorted, b.count);
      b.built = true;
      return;
    } catch (const std::bad_alloc&) {
      // Merged instead.
    }
  }
  std::copy(sorted, sorted + b.count, b.slots);
}

// Every segment sorted out, on up to MAX_THREADS threads that take the next
// segment in turn, each with scratch arrays of its own. Where a thread or its
// scratch cannot be had, fewer do the work; the calling thread always takes
// part. The arrays of the segments to be built are sized for their records
// first, on this thread: resizing a mapping stalls every thread of the process.
void TableBatch::sort_out_all(const bool (&into_empty)[TranspositionTable::SEGMENTS]) {
  uint32_t most = 0;
  for (uint32_t n = 0; n < TranspositionTable::SEGMENTS; ++n) {
    Bucket& b = buckets_[n];
    most = std::max(most, b.count);
    if (!into_empty[n] || b.count == 0) continue;
    const uint32_t capacity = planned_capacity(n, b.count, b.capacity);
    if (capacity == b.capacity) continue;
    try {
      b.slots = resize_slots(b.slots, b.capacity, capacity, b.count);
      b.capacity = capacity;
    } catch (const std::bad_alloc&) {
      // sort_out tries again.
    }
  }
  unsigned threads = threads_;
  if (threads == 0)
    threads =
        size_ < THREADED_FROM ? 1 : std::min(MAX_THREADS, std::thread::hardware_concurrency());
  threads = std::max(1u, std::min(threads, MAX_THREADS));
  std::unique_ptr<TableSlot[]> sorted[MAX_THREADS];
  sorted[0].reset(new TableSlot[std::max(most, 1u)]);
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
      sorted[started].reset(new TableSlot[most]);
      helpers[started] = std::thread(work, sorted[started].get());
    } catch (const std::bad_alloc&) {
      break;
    } catch (const std::system_error&) {
      break;
    }
  }
  work(sorted[0].get());
  for (unsigned t = 1; t < started; ++t) helpers[t].join();
}

void TableBatch::empty_out() {
  stop_prefaulting();
  for (Bucket& b : buckets_) {
    free_slots(b.slots, b.capacity);
    b = Bucket{};
  }
  size_ = 0;
  aside_.clear();
  free_aside_.clear();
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
  batch.stop_prefaulting();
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
      free_slots(b.slots, b.capacity);  // at once: the segments still to merge may grow
      b = TableBatch::Bucket{};
    }
  }
  reserve_spills(aside);
  for (const TableBatch::Aside& e : batch.aside_)
    if (e.wins)
      put_hashed(e.hash, e.value, e.flag, e.depth, e.moves.data(),
                 static_cast<uint32_t>(e.moves.size()));
}

}  // namespace flipcore
