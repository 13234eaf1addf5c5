// A watcher of this process's load of an AI data file, for a load that cannot
// report itself: the engine's `init` holds the interpreter lock for the whole
// load and takes no callback, so no Python thread can run meanwhile. A native
// thread polls the process's read position on the file (the `pos:` line of
// /proc/self/fdinfo for each descriptor that leads to it; the loader reads
// with read(), so the position is how far it has got) and writes a progress
// line to a descriptor: nothing for the first `quiet` of the load, then on a
// terminal one line rewritten in place after a carriage return, elsewhere a
// plain line now and then. The thread touches no Python object; `stop` ends it
// and returns only once it has written its last byte (on a terminal, the
// erasure of its line).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace flipcore::aidata {

// The furthest read position among the descriptors of process `pid` ("self"
// for this one) that lead to the file (device, inode); -1 when none is open.
int64_t read_position(const std::string& pid, dev_t device, ino_t inode);

struct LoadWatchOptions {
  std::string path;           // the file being loaded
  uint64_t total = 0;         // its size: the position that means 100 %
  std::string line;           // the words, with "{percent}" where the figure goes
  int out_fd = 2;             // where the lines go
  std::chrono::milliseconds quiet{1000};           // a load this short shows nothing
  std::chrono::milliseconds interval{100};         // between two lines on a terminal
  std::chrono::milliseconds plain_interval{5000};  // between two lines elsewhere
};

class LoadWatch {
 public:
  explicit LoadWatch(LoadWatchOptions options);
  ~LoadWatch();
  LoadWatch(const LoadWatch&) = delete;
  LoadWatch& operator=(const LoadWatch&) = delete;

  // Ends the thread; nothing is written once it returns. Safe to call twice.
  void stop();
  // The progress lines written so far.
  int lines_written() const;

 private:
  void run(dev_t device, ino_t inode);
  void show(int64_t position, bool terminal);
  void write_all(const std::string& text);

  LoadWatchOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool line_open_ = false;  // a terminal line is on the screen, to erase at the end
  int lines_ = 0;
  std::thread thread_;
};

}  // namespace flipcore::aidata
