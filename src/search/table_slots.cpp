/*
 * Settles how a segment's slot array changes size, how sorted entries go into an empty one, and
 * how large an array built whole should be.
 */
#include "search/table_slots.hpp"

#include <cstring>

namespace flipcore {
namespace table_slots {

TableSlot* resize_slots(TableSlot* slots, uint32_t old_capacity, uint32_t capacity, uint32_t keep) {
  if (is_mapped(old_capacity) && is_mapped(capacity)) {
    if (mapped_bytes(capacity) == mapped_bytes(old_capacity)) return slots;
    if (capacity > old_capacity) return extend_slots(slots, old_capacity, capacity);
    void* p = mremap(slots, mapped_bytes(old_capacity), mapped_bytes(capacity), 0);  // shrinks
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<TableSlot*>(p);
  }
  TableSlot* fresh = allocate_slots(capacity);
  if (keep) std::memcpy(static_cast<void*>(fresh), slots, size_t{keep} * sizeof(TableSlot));
  // Freed only now, so an allocation that throws leaves the old block intact.
  free_slots(slots, old_capacity);
  return fresh;
}

void fill_in_home_order(TableSlot* slots, uint32_t capacity, const TableSlot* sorted, uint32_t n) {
  uint32_t next = 0, i = 0;
  for (; i < n; ++i) {
    // Homes never decrease in hash order: homes 5, 5, 6 land in slots 5, 6, 7.
    const uint32_t at = std::max(next, home_slot(sorted[i].tag, capacity));
    if (at >= capacity) break;
    slots[at] = sorted[i];
    next = at + 1;
  }
  for (; i < n; ++i) place(slots, capacity, sorted[i]);
}

// About 78% full, below the 81% at which the first segments grow.
uint32_t built_capacity(uint64_t entries, uint32_t segment) {
  // Ten entries in segment 7: 90 / 7 gives 12, which is too full, while 800 / 65 + 1 gives 13.
  return fitted(std::max(entries * 9 / 7, entries * 80 / (72 - segment % 8) + 1));
}

}  // namespace table_slots
}  // namespace flipcore
