// The middle of a merge: the records offered, split by key hash into
// partitions that keep file order, and the winners picked partition by
// partition into one bit per record of each file. See merge.cpp.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "aidata/merge_index.hpp"

namespace flipcore::aidata {

constexpr size_t PICK_THREADS = 4;
constexpr uint64_t KEYS_PER_PARTITION = 65536;  // an index of 4 MB, within the last-level cache

// One bit per record of each file: set for the records that are their key's entry.
class Winners {
 public:
  void add_file(uint64_t records) { bits_.emplace_back((records + 63) / 64, 0); }
  // Atomic: the threads that pick winners may share a word.
  void set(uint64_t place) {
    __atomic_fetch_or(&bits_[file_of(place)][ordinal_of(place) / 64], uint64_t{1} << (ordinal_of(place) % 64),
                      __ATOMIC_RELAXED);
  }
  void prefetch(uint64_t place) const {
    __builtin_prefetch(bits_[file_of(place)].data() + ordinal_of(place) / 64, 1);
  }
  bool has(uint32_t file, uint64_t ordinal) const {
    return ordinal / 64 < bits_[file].size() && (bits_[file][ordinal / 64] >> (ordinal % 64)) & 1;
  }

 private:
  std::vector<std::vector<uint64_t>> bits_;
};

struct Offered {
  uint64_t key;
  uint64_t place;
  int32_t depth;
};

// Fresh zeroed memory in huge pages where the system offers them: the
// partitions are written once in order, and small pages would cost a page
// fault every 4 kB.
class Arena {
 public:
  explicit Arena(size_t bytes) : bytes_(bytes ? bytes : 1) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes_, MADV_HUGEPAGE);
#endif
    base_ = p;
  }
  ~Arena() { ::munmap(base_, bytes_); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* base() const { return base_; }

 private:
  size_t bytes_;
  void* base_;
};

// The records offered, split by key hash into partitions of fixed room in one
// arena; a partition that outgrows its room (many records of few keys) goes
// on in a vector of its own.
class Partitions {
 public:
  explicit Partitions(uint64_t records)
      : bits_(partition_bits(records)),
        room_(records / (uint64_t{1} << bits_) + records / (uint64_t{4} << bits_) + 64),
        arena_((uint64_t{1} << bits_) * room_ * sizeof(Offered)),
        used_(size_t{1} << bits_, 0),
        overflow_(size_t{1} << bits_) {}

  void add(uint64_t key, uint64_t place, int32_t depth) {
    const size_t which = bits_ ? static_cast<size_t>(mix_key(key) >> (64 - bits_)) : 0;
    if (used_[which] < room_) slice(which)[used_[which]++] = Offered{key, place, depth};
    else overflow_[which].push_back(Offered{key, place, depth});
  }

  // Picks the winners partition by partition, the partitions shared out
  // among a few threads (each with its own index; they meet only in the
  // bitmaps, whose words they update atomically). Returns the number of
  // distinct keys. This step reads no file, so it has no progress to report.
  uint64_t pick_winners(Winners& winners) {
    const size_t threads = std::min<size_t>({PICK_THREADS, used_.size(),
                                             std::max(1u, std::thread::hardware_concurrency())});
    std::vector<uint64_t> keys(threads, 0);
    std::vector<std::exception_ptr> failures(threads);
    auto work = [&](size_t t) {
      try {
        keys[t] = pick_some(winners, t, threads);
      } catch (...) {
        failures[t] = std::current_exception();
      }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t);
    work(0);
    for (std::thread& h : helpers) h.join();
    for (const std::exception_ptr& f : failures)
      if (f) std::rethrow_exception(f);
    uint64_t total = 0;
    for (uint64_t k : keys) total += k;
    return total;
  }

 private:
  // Partitions first, first + step, ...
  uint64_t pick_some(Winners& winners, size_t first, size_t step) {
    MergeIndex index;
    uint64_t keys = 0;
    // The winners' bits are scattered over the bitmaps: each is prefetched
    // a few winners before it is set.
    constexpr size_t AHEAD = 16;
    uint64_t pending[AHEAD];
    size_t count = 0;
    for (size_t p = first; p < used_.size(); p += step) {
      index.reset(used_[p] + overflow_[p].size());
      for (uint64_t i = 0; i < used_[p]; ++i) index.offer(slice(p)[i].key, slice(p)[i].place, slice(p)[i].depth);
      for (const Offered& o : overflow_[p]) index.offer(o.key, o.place, o.depth);
      index.for_each_winner([&](uint64_t place) {
        if (count >= AHEAD) winners.set(pending[count % AHEAD]);
        winners.prefetch(place);
        pending[count++ % AHEAD] = place;
      });
      keys += index.keys();
      std::vector<Offered>().swap(overflow_[p]);
    }
    for (size_t i = count > AHEAD ? count - AHEAD : 0; i < count; ++i) winners.set(pending[i % AHEAD]);
    return keys;
  }

  static int partition_bits(uint64_t records) {
    int bits = 0;
    while ((uint64_t{1} << bits) * KEYS_PER_PARTITION < records && bits < 16) ++bits;
    return bits;
  }
  Offered* slice(size_t which) { return static_cast<Offered*>(arena_.base()) + which * room_; }

  int bits_;
  uint64_t room_;
  Arena arena_;
  std::vector<uint64_t> used_;
  std::vector<std::vector<Offered>> overflow_;
};

}  // namespace flipcore::aidata
