// Long operations report how far they are every few megabytes; the caller's
// answer can stop them (Ctrl-C), which unwinds with Cancelled and leaves no
// half-written output behind.
#pragma once

#include <atomic>
#include <cstdint>

namespace flipcore::aidata {

class Progress {
 public:
  virtual ~Progress() = default;
  // `done` of `total` bytes are through; false stops the operation. Called
  // only on the thread that started the operation.
  virtual bool keep_going(uint64_t done, uint64_t total) = 0;
};

struct Cancelled {};

// What threads that read at the same time share: the bytes they have read,
// and the word to stop, which the starting thread gives (see tasks.hpp).
struct SharedProgress {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
};

// Counts the bytes an operation has read: on the starting thread it asks the
// Progress at each step; on a helper thread it adds to a SharedProgress.
class Ticker {
 public:
  Ticker(Progress* progress, uint64_t total, uint64_t done = 0)
      : progress_(progress), total_(total), done_(done) {}
  explicit Ticker(SharedProgress& shared) : shared_(&shared) {}

  void advance(uint64_t bytes) {
    if (shared_) {
      shared_->done.fetch_add(bytes, std::memory_order_relaxed);
      if (shared_->stop.load(std::memory_order_relaxed)) throw Cancelled{};
      return;
    }
    done_ += bytes;
    if (progress_ && !progress_->keep_going(done_, total_)) throw Cancelled{};
  }

 private:
  Progress* progress_ = nullptr;
  SharedProgress* shared_ = nullptr;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
};

}  // namespace flipcore::aidata
