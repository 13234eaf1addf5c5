// The index a merge builds in its first pass: for every key, which record of
// which file is its entry. A record is named by its place: (file << 40 |
// ordinal) + 1, so that 0 means "none" and a zeroed table is empty, with the
// top bit set when the record holds an exact value (all the rule needs of its
// flag).
//
// A slot keeps two candidates: `best`, the winner among the files before the
// one that last offered the key, and `current`, that file's entry so far. A
// later record of the same file replaces `current` (the loader keeps the last
// record of a key), and only when another file offers the key does `current`
// compete with `best`. So a file's own duplicates never beat another file's
// entry that its final record would lose to.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace flipcore::aidata {

constexpr int PLACE_ORDINAL_BITS = 40;
constexpr int PLACE_FILE_BITS = 22;
constexpr uint64_t PLACE_EXACT = uint64_t{1} << 63;

inline uint64_t place_of(uint32_t file, uint64_t ordinal, bool exact) {
  return (((uint64_t{file} << PLACE_ORDINAL_BITS) | ordinal) + 1) | (exact ? PLACE_EXACT : 0);
}
inline uint32_t file_of(uint64_t place) {
  return static_cast<uint32_t>(((place & ~PLACE_EXACT) - 1) >> PLACE_ORDINAL_BITS);
}
inline uint64_t ordinal_of(uint64_t place) {
  return ((place & ~PLACE_EXACT) - 1) & ((uint64_t{1} << PLACE_ORDINAL_BITS) - 1);
}

// The merge rule between an entry and one from a later file: the deeper wins;
// at equal depth an exact value beats a bound; otherwise the later.
inline bool later_wins(uint64_t earlier, int32_t earlier_depth, uint64_t later, int32_t later_depth) {
  if (later_depth != earlier_depth) return later_depth > earlier_depth;
  return !((earlier & PLACE_EXACT) && !(later & PLACE_EXACT));
}

struct MergeSlot {
  uint64_t key;
  uint64_t best;     // 0: none yet
  uint64_t current;  // 0: the slot is empty
  int32_t best_depth;
  int32_t current_depth;
};
static_assert(sizeof(MergeSlot) == 32, "two slots per cache line");

class MergeIndex {
 public:
  // Room for `keys` distinct keys at a load of at most four fifths.
  explicit MergeIndex(uint64_t keys) {
    capacity_ = keys + keys / 4 + 16;
    bytes_ = capacity_ * sizeof(MergeSlot);
    // Fresh anonymous memory reads as zeros; huge pages spare the random
    // inserts most of their page faults and TLB misses.
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes_, MADV_HUGEPAGE);
#endif
    slots_ = static_cast<MergeSlot*>(p);
  }
  ~MergeIndex() { ::munmap(slots_, bytes_); }
  MergeIndex(const MergeIndex&) = delete;
  MergeIndex& operator=(const MergeIndex&) = delete;

  void prefetch(uint64_t key) const { __builtin_prefetch(slots_ + home(key), 1); }

  void offer(uint64_t key, uint64_t place, int32_t depth) {
    MergeSlot* s = find(key);
    if (s->current == 0) {
      s->key = key;
      ++keys_;
    } else if (file_of(s->current) != file_of(place) &&
               (s->best == 0 || later_wins(s->best, s->best_depth, s->current, s->current_depth))) {
      s->best = s->current;
      s->best_depth = s->current_depth;
    }
    s->current = place;
    s->current_depth = depth;
  }

  uint64_t keys() const { return keys_; }

  // Calls visit(place) with the winning record of every key.
  template <typename Visit>
  void for_each_winner(Visit&& visit) const {
    for (uint64_t i = 0; i < capacity_; ++i) {
      const MergeSlot& s = slots_[i];
      if (s.current == 0) continue;
      const bool current_wins = s.best == 0 || later_wins(s.best, s.best_depth, s.current, s.current_depth);
      visit(current_wins ? s.current : s.best);
    }
  }

 private:
  // The key mixed, then mapped onto 0..capacity-1 by a multiply (no power of
  // two needed, so the table is no larger than the load asks).
  uint64_t home(uint64_t key) const {
    const uint64_t mixed = key * 0x9E3779B97F4A7C15ull;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(mixed ^ (mixed >> 29)) * capacity_) >> 64);
  }

  MergeSlot* find(uint64_t key) {
    for (uint64_t i = home(key);;) {
      MergeSlot* s = slots_ + i;
      if (s->current == 0 || s->key == key) return s;
      if (++i == capacity_) i = 0;
    }
  }

  MergeSlot* slots_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t bytes_ = 0;
  uint64_t keys_ = 0;
};

}  // namespace flipcore::aidata
