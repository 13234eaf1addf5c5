// The index a merge builds for each partition of the keys: for every key,
// which record of which file is its entry. A record is named by its place:
// (file << 40 | ordinal) + 1, so that 0 means "none" and a zeroed table is
// empty; above that its move count (so its length) and, in the top bit,
// whether it holds an exact value (all the rule needs of its flag).
//
// A slot keeps two candidates: `best`, the winner among the files before the
// one that last offered the key, and `current`, that file's entry so far. A
// later record of the same file replaces `current` (the loader keeps the last
// record of a key), and only when another file offers the key does `current`
// compete with `best`. So a file's own duplicates never beat another file's
// entry that its final record would lose to.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "aidata/file_checks.hpp"

namespace flipcore::aidata {

constexpr int PLACE_ORDINAL_BITS = 40;  // a file holds fewer than 2^32 records
constexpr int PLACE_FILE_BITS = 15;
constexpr int PLACE_MOVES_SHIFT = 56;  // 7 bits: the record's move count, 0..64
constexpr uint64_t PLACE_EXACT = uint64_t{1} << 63;
constexpr uint64_t PLACE_WHERE = (uint64_t{1} << PLACE_MOVES_SHIFT) - 1;

inline uint64_t place_of(uint32_t file, uint64_t ordinal, bool exact, int32_t move_count) {
  return (((uint64_t{file} << PLACE_ORDINAL_BITS) | ordinal) + 1) |
         (static_cast<uint64_t>(move_count) << PLACE_MOVES_SHIFT) | (exact ? PLACE_EXACT : 0);
}
inline uint32_t file_of(uint64_t place) {
  return static_cast<uint32_t>(((place & PLACE_WHERE) - 1) >> PLACE_ORDINAL_BITS);
}
inline uint64_t ordinal_of(uint64_t place) {
  return ((place & PLACE_WHERE) - 1) & ((uint64_t{1} << PLACE_ORDINAL_BITS) - 1);
}
inline uint64_t record_length_of(uint64_t place) {
  return record_bytes(static_cast<int32_t>((place >> PLACE_MOVES_SHIFT) & 0x7F));
}

// The merge rule between an entry and one from a later file: the deeper wins;
// at equal depth an exact value beats a bound; otherwise the later.
inline bool later_wins(uint64_t earlier, int32_t earlier_depth, uint64_t later,
                       int32_t later_depth) {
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

// The hash that spreads keys over partitions (its top bits) and over the
// slots of an index (its low bits). The keys come from files, so it is keyed
// with a secret drawn afresh for each merge: under a fixed, known hash a file
// could be made of keys that all land in one partition and one probe run,
// and its merge would never end. Two rounds of multiply and xor-shift, a
// secret word mixed in before each, so that the low bits the index uses and
// the top bits the partitions use both depend on the whole key and secret.
class KeyHash {
 public:
  KeyHash(uint64_t first, uint64_t second) : first_(first), second_(second) {}

  static KeyHash fresh() {
    std::random_device entropy;
    const auto word = [&] { return (uint64_t{entropy()} << 32) ^ entropy(); };
    const uint64_t first = word();
    return KeyHash(first, word());
  }

  uint64_t operator()(uint64_t key) const {
    uint64_t h = (key ^ first_) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    h = (h ^ second_) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
  }

 private:
  uint64_t first_;
  uint64_t second_;
};

// The keys of one partition, small enough to stay in cache; reused from one
// partition to the next.
class MergeIndex {
 public:
  explicit MergeIndex(const KeyHash& hash) : hash_(hash) {}

  // Empties the index and makes room for `keys` keys at a load of at most
  // one half (linear probing slows down sharply beyond that).
  void reset(uint64_t keys) {
    uint64_t capacity = 16;
    while (capacity < 2 * keys) capacity *= 2;
    if (slots_.size() < capacity) slots_.resize(capacity);
    std::memset(static_cast<void*>(slots_.data()), 0, capacity * sizeof(MergeSlot));
    mask_ = capacity - 1;
    keys_ = 0;
  }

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
    for (uint64_t i = 0; i <= mask_; ++i) {
      const MergeSlot& s = slots_[i];
      if (s.current == 0) continue;
      const bool current_wins =
          s.best == 0 || later_wins(s.best, s.best_depth, s.current, s.current_depth);
      visit(current_wins ? s.current : s.best);
    }
  }

 private:
  MergeSlot* find(uint64_t key) {
    for (uint64_t i = hash_(key) & mask_;; i = (i + 1) & mask_) {
      MergeSlot* s = slots_.data() + i;
      if (s->current == 0 || s->key == key) return s;
    }
  }

  KeyHash hash_;
  std::vector<MergeSlot> slots_;
  uint64_t mask_ = 0;
  uint64_t keys_ = 0;
};

}  // namespace flipcore::aidata
