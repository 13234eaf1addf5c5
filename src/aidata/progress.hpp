// Long operations report how far they are every few megabytes; the caller's
// answer can stop them (Ctrl-C), which unwinds with Cancelled and leaves no
// half-written output behind.
#pragma once

#include <cstdint>

namespace flipcore::aidata {

class Progress {
 public:
  virtual ~Progress() = default;
  // `done` of `total` bytes are through; false stops the operation.
  virtual bool keep_going(uint64_t done, uint64_t total) = 0;
};

struct Cancelled {};

// Counts the bytes an operation has read and asks its Progress at each step.
class Ticker {
 public:
  Ticker(Progress* progress, uint64_t total) : progress_(progress), total_(total) {}

  void advance(uint64_t bytes) {
    done_ += bytes;
    if (progress_ && !progress_->keep_going(done_, total_)) throw Cancelled{};
  }

 private:
  Progress* progress_;
  uint64_t total_;
  uint64_t done_ = 0;
};

}  // namespace flipcore::aidata
