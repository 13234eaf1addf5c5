// The storage of the table's slot arrays and the few layout rules that both the
// table and its batch loader (table_batch.cpp) follow: when a segment is too
// full, how much it grows, where small and large arrays live, and how entries
// sorted by hash are laid into an empty array. Internal to the table.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "search/table.hpp"

namespace flipcore {
namespace table_slots {

// A segment is kept at most 90% full, so that every probe run ends at a free
// slot well before it wraps all the way round. Segments grow by an eighth, each
// at its own fill between 81% and 90% (by its number), so that they do not all
// grow at once and the table's memory follows its entries closely: on average
// about 80% of the slots are in use.
inline bool too_full(uint64_t entries, uint64_t capacity, uint32_t segment) {
  return entries * 80 > capacity * (72 - segment % 8);
}

// Small segments come from the heap, larger ones are mapped directly, in whole
// pages that they fill: a growth then extends the mapping in place, and freeing
// gives the pages back at once instead of leaving holes in the heap that the
// resident memory would keep counting. But every mapping, extension and
// unmapping is a system call, and each page the kernel hands out costs a fault
// (several microseconds on a virtual machine), while the heap hands a freed
// block on to the next segment that grows into its size: so segments stay on the
// heap up to three pages (beyond that the holes they would leave there outweigh
// it). A segment's first block is a page's worth rather than a few slots: the
// steps of a few slots each were a string of copies, each into fresh memory, and
// a table of any size soon has entries in all its segments.
constexpr size_t PAGE_BYTES = 4096;
constexpr uint32_t PAGE_SLOTS = PAGE_BYTES / sizeof(TableSlot);
constexpr uint32_t FIRST_SLOTS = PAGE_SLOTS;      // 204 slots, 4080 bytes
constexpr uint32_t HEAP_SLOTS = 3 * PAGE_SLOTS;  // up to this many slots on the heap

inline bool is_mapped(uint32_t capacity) { return capacity > HEAP_SLOTS; }

inline size_t mapped_bytes(uint32_t capacity) {
  return (size_t{capacity} * sizeof(TableSlot) + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
}

// The capacity that holds at least `wanted` slots: a heap size, or whole pages.
inline uint32_t fitted(uint64_t wanted) {
  if (wanted <= HEAP_SLOTS) return static_cast<uint32_t>(std::max<uint64_t>(wanted, 8));
  const uint64_t pages = (wanted + PAGE_SLOTS - 1) / PAGE_SLOTS;
  if (pages * PAGE_BYTES / sizeof(TableSlot) > UINT32_MAX) throw std::bad_alloc();
  return static_cast<uint32_t>(pages * PAGE_BYTES / sizeof(TableSlot));
}

inline uint32_t grown(uint32_t capacity) {
  if (capacity == 0) return FIRST_SLOTS;
  if (!is_mapped(capacity)) return fitted(uint64_t{capacity} + capacity / 2);
  return fitted(uint64_t{capacity} + std::max<uint32_t>(capacity / 8, PAGE_SLOTS));
}

// Faults a fresh mapping's pages in, all in one call: a segment's slots are all
// in use within a few inserts of a growth (homes are random), and one fault at a
// time costs several times as much. Where the kernel cannot, the first touch of
// each page does it as before.
inline void populate(void* at, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (bytes) madvise(at, bytes, MADV_POPULATE_WRITE);
#else
  (void)at;
  (void)bytes;
#endif
}

inline TableSlot* allocate_slots(uint32_t capacity) {
  void* p;
  if (is_mapped(capacity)) {
    p = mmap(nullptr, mapped_bytes(capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
             -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    populate(p, mapped_bytes(capacity));
  } else {
    p = std::calloc(capacity, sizeof(TableSlot));
    if (!p) throw std::bad_alloc();
  }
  return static_cast<TableSlot*>(p);  // all zero: every slot free
}

// Address space for a mapped block of `capacity` slots, all zero, its pages
// faulted in as they are first touched (or by populate); null when there is
// none to be had.
inline TableSlot* reserve_slots(uint32_t capacity) {
  void* p = mmap(nullptr, mapped_bytes(capacity), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<TableSlot*>(p);
}

// Extends a mapped block to `capacity` slots, keeping its contents; may move it.
inline TableSlot* extend_slots(TableSlot* slots, uint32_t old_capacity, uint32_t capacity) {
  void* p = mremap(slots, mapped_bytes(old_capacity), mapped_bytes(capacity), MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  populate(static_cast<char*>(p) + mapped_bytes(old_capacity),
           mapped_bytes(capacity) - mapped_bytes(old_capacity));
  return static_cast<TableSlot*>(p);
}

inline void free_slots(TableSlot* slots, uint32_t capacity) {
  if (!slots) return;
  if (is_mapped(capacity)) munmap(slots, mapped_bytes(capacity));
  else std::free(slots);
}

// The home slot of an entry's tag in `capacity` slots (TranspositionTable::home_of).
inline uint32_t home_slot(uint64_t tag, uint32_t capacity) {
  return uint32_t((tag >> 32) * capacity >> 32);
}

// Robin Hood insertion of an entry known to be absent: whoever is closer to its
// home gives way.
inline void place(TableSlot* slots, uint32_t capacity, TableSlot carry) {
  uint32_t i = home_slot(carry.tag, capacity);
  for (uint32_t travelled = 0;; ++travelled) {
    if (slots[i].tag == 0) {
      slots[i] = carry;
      return;
    }
    const uint32_t home = home_slot(slots[i].tag, capacity);
    const uint32_t theirs = i >= home ? i - home : i + capacity - home;
    if (theirs < travelled) {
      std::swap(carry, slots[i]);
      travelled = theirs;
    }
    if (++i == capacity) i = 0;
  }
}

// Resizes a block of slots to `capacity`, keeping the first `keep` of them
// (`keep` at most both capacities); the rest are garbage. A mapped block is
// resized in place where the kernel can; on failure the old block is intact.
TableSlot* resize_slots(TableSlot* slots, uint32_t old_capacity, uint32_t capacity, uint32_t keep);

// Lays `n` entries, sorted by hash and distinct, into `capacity` free slots in
// home order: each at its home or just after the one before; the few that run
// off the end go round as ordinary inserts.
void fill_in_home_order(TableSlot* slots, uint32_t capacity, const TableSlot* sorted, uint32_t n);

// The capacity a segment built whole (by a load into an empty segment) gets for
// `entries`: room to spare, so that the searches after the load do not grow
// every segment at once, and never too full.
uint32_t built_capacity(uint64_t entries, uint32_t segment);

}  // namespace table_slots
}  // namespace flipcore
