// A few helper threads for work that splits into independent tasks (one file
// each, or one group of partitions each). The starting thread does none of
// the work: it keeps asking the caller's Progress, which may only be asked
// there (Python handles signals on its main thread), and passes a stop on to
// the helpers. The first exception of a task, or the stop, ends them all and
// is re-raised once every helper has finished.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "aidata/progress.hpp"

namespace flipcore::aidata {

constexpr size_t MAX_HELPERS = 4;

inline size_t helpers_for(size_t tasks) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min({tasks, MAX_HELPERS, cores}));
}

// Runs task(i, ticker) for i in 0..count-1; the tickers count into one total
// that `progress` sees as `done_before` plus what the tasks have read.
template <typename Task>
void run_tasks(size_t count, Progress* progress, uint64_t done_before, uint64_t total, Task&& task) {
  const size_t helpers = helpers_for(count);
  SharedProgress shared;
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> failures(helpers);
  std::mutex mutex;
  std::condition_variable finished_one;
  size_t finished = 0;

  auto helper = [&](size_t h) {
    Ticker ticker(shared);
    try {
      while (!shared.stop) {
        const size_t i = next++;
        if (i >= count) break;
        task(i, ticker);
      }
    } catch (...) {
      failures[h] = std::current_exception();
      shared.stop = true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++finished;
    finished_one.notify_one();
  };
  std::vector<std::thread> threads;
  try {
    for (size_t h = 0; h < helpers; ++h) threads.emplace_back(helper, h);
  } catch (...) {  // no thread to be had: stop those that started
    shared.stop = true;
    for (std::thread& t : threads) t.join();
    throw;
  }

  bool cancelled = false;
  std::exception_ptr own_failure;
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (finished < helpers) {
      finished_one.wait_for(lock, std::chrono::milliseconds(50));
      if (cancelled || own_failure || !progress) continue;
      lock.unlock();
      try {
        cancelled = !progress->keep_going(done_before + shared.done, total);
      } catch (...) {
        own_failure = std::current_exception();
      }
      if (cancelled || own_failure) shared.stop = true;
      lock.lock();
    }
  }
  for (std::thread& t : threads) t.join();
  if (own_failure) std::rethrow_exception(own_failure);
  for (const std::exception_ptr& f : failures) {
    if (!f) continue;
    try {
      std::rethrow_exception(f);
    } catch (const Cancelled&) {
      // stopped because of another failure or the caller's stop, dealt with below
    }
  }
  if (cancelled || shared.stop) throw Cancelled{};
}

}  // namespace flipcore::aidata
