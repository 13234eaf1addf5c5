// The middle of a merge: each file's records, split by key hash into
// partitions that keep file order, and the winners picked partition by
// partition into one bit per record of each file. See merge.cpp.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "aidata/merge_index.hpp"
#include "aidata/tasks.hpp"

namespace flipcore::aidata {

constexpr uint64_t KEYS_PER_PARTITION = 65536;  // an index of 4 MB, within the last-level cache

// One bit per record of each file: set for the records that are their key's entry.
class Winners {
 public:
  // A file of at most `records` records.
  void add_file(uint64_t records) {
    bits_.emplace_back((records + 63) / 64, 0);
    records_.push_back(records);
  }
  uint64_t records(uint32_t file) const { return records_[file]; }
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
  std::vector<uint64_t> records_;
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

// The number of partitions (as a power of two) for a merge of `records`.
inline int partition_bits(uint64_t records) {
  int bits = 0;
  while ((uint64_t{1} << bits) * KEYS_PER_PARTITION < records && bits < 16) ++bits;
  return bits;
}

// One file's records, split by key hash into partitions of fixed room in one
// arena; a partition that outgrows its room (many records of few keys) goes
// on in a vector of its own. Every file of a merge uses the same split.
class Partitions {
 public:
  Partitions(int bits, uint64_t records)
      : bits_(bits),
        room_(records / (uint64_t{1} << bits_) + records / (uint64_t{4} << bits_) + 64),
        arena_((uint64_t{1} << bits_) * room_ * sizeof(Offered)),
        used_(size_t{1} << bits_, 0),
        overflow_(size_t{1} << bits_) {}

  void add(uint64_t key, uint64_t place, int32_t depth) {
    const size_t which = bits_ ? static_cast<size_t>(mix_key(key) >> (64 - bits_)) : 0;
    if (used_[which] < room_) slice(which)[used_[which]++] = Offered{key, place, depth};
    else overflow_[which].push_back(Offered{key, place, depth});
  }

  size_t count() const { return used_.size(); }
  uint64_t size(size_t p) const { return used_[p] + overflow_[p].size(); }

  // Calls visit(offered) for the records of partition p in file order.
  template <typename Visit>
  void for_each(size_t p, Visit&& visit) const {
    for (uint64_t i = 0; i < used_[p]; ++i) visit(slice(p)[i]);
    for (const Offered& o : overflow_[p]) visit(o);
  }

 private:
  Offered* slice(size_t which) const { return static_cast<Offered*>(arena_.base()) + which * room_; }

  int bits_;
  uint64_t room_;
  Arena arena_;
  std::vector<uint64_t> used_;
  std::vector<std::vector<Offered>> overflow_;
};

// What each file gives the merged file.
struct Share {
  uint64_t records = 0;
  uint64_t bytes = 0;
};

// Picks the winner of every key, partition by partition, the records of each
// partition offered file by file; sets the winners' bits. Helper threads share
// the partitions out, each with its own index; they meet only in the bitmaps,
// whose words they update atomically. Returns each file's share of the winners.
inline std::vector<Share> pick_winners(const std::vector<std::unique_ptr<Partitions>>& files, Winners& winners) {
  const size_t partitions = files.empty() ? 0 : files[0]->count();
  const size_t groups = std::min<size_t>(partitions, 64);
  std::vector<std::vector<Share>> shares(groups, std::vector<Share>(files.size()));
  run_tasks(groups, nullptr, 0, 0, [&](size_t group, Ticker&) {
    std::vector<Share>& mine = shares[group];
    MergeIndex index;
    // The winners' bits are scattered over the bitmaps: each is prefetched
    // a few winners before it is set.
    constexpr size_t AHEAD = 16;
    uint64_t pending[AHEAD];
    size_t count = 0;
    for (size_t p = group; p < partitions; p += groups) {
      uint64_t records = 0;
      for (const auto& file : files) records += file->size(p);
      index.reset(records);
      for (const auto& file : files) file->for_each(p, [&](const Offered& o) { index.offer(o.key, o.place, o.depth); });
      index.for_each_winner([&](uint64_t place) {
        if (count >= AHEAD) winners.set(pending[count % AHEAD]);
        winners.prefetch(place);
        pending[count++ % AHEAD] = place;
        Share& share = mine[file_of(place)];
        ++share.records;
        share.bytes += record_length_of(place);
      });
    }
    for (size_t i = count > AHEAD ? count - AHEAD : 0; i < count; ++i) winners.set(pending[i % AHEAD]);
  });
  std::vector<Share> total(files.size());
  for (const std::vector<Share>& group : shares)
    for (size_t f = 0; f < total.size(); ++f) {
      total[f].records += group[f].records;
      total[f].bytes += group[f].bytes;
    }
  return total;
}

}  // namespace flipcore::aidata
