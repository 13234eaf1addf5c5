#include "aidata/load_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace flipcore::aidata {
namespace {

// The `pos:` of one /proc/PID/fdinfo/N file, or -1.
int64_t position_in(const std::string& fdinfo) {
  const int fd = ::open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  ssize_t got;
  do got = ::read(fd, text, sizeof text - 1);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  const char* pos = std::strstr(text, "pos:");
  return pos ? std::strtoll(pos + 4, nullptr, 10) : -1;
}

}  // namespace

int64_t read_position(const std::string& pid, dev_t device, ino_t inode) {
  const std::string base = "/proc/" + pid;
  DIR* dir = ::opendir((base + "/fd").c_str());
  if (!dir) return -1;
  int64_t furthest = -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    struct stat st;
    // stat follows the descriptor's link to the open file itself.
    if (::stat((base + "/fd/" + entry->d_name).c_str(), &st) != 0) continue;
    if (st.st_dev != device || st.st_ino != inode) continue;
    const int64_t position = position_in(base + "/fdinfo/" + entry->d_name);
    if (position > furthest) furthest = position;
  }
  ::closedir(dir);
  return furthest;
}

LoadWatch::LoadWatch(LoadWatchOptions options) : options_(std::move(options)) {
  struct stat st;
  // A file that cannot be found has nothing to watch: the load fails at once.
  if (::stat(options_.path.c_str(), &st) != 0 || options_.total == 0) return;
  thread_ = std::thread([this, device = st.st_dev, inode = st.st_ino] { run(device, inode); });
}

LoadWatch::~LoadWatch() { stop(); }

void LoadWatch::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int LoadWatch::lines_written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void LoadWatch::run(dev_t device, ino_t inode) {
  const bool terminal = ::isatty(options_.out_fd) == 1;
  const auto began = std::chrono::steady_clock::now();
  auto next = began + options_.quiet;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    lock.unlock();
    const int64_t position = read_position("self", device, inode);
    if (position >= 0) show(position, terminal);
    lock.lock();
    next += terminal ? options_.interval : options_.plain_interval;
  }
  // Stopping: the notice that follows the load starts on a clean line.
  if (line_open_) write_all("\r\x1b[K");
}

void LoadWatch::show(int64_t position, bool terminal) {
  const uint64_t done = static_cast<uint64_t>(position);
  const uint64_t percent = done >= options_.total ? 100 : done * 100 / options_.total;
  std::string line = options_.line;
  const std::string mark = "{percent}";
  const size_t at = line.find(mark);
  if (at != std::string::npos) line.replace(at, mark.size(), std::to_string(percent));
  write_all(terminal ? "\r" + line + "\x1b[K" : line + "\n");
  std::lock_guard<std::mutex> lock(mutex_);
  line_open_ = terminal;
  ++lines_;
}

void LoadWatch::write_all(const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // A stream nobody reads (a full pipe) must not hold up the end of the load.
    pollfd ready{options_.out_fd, POLLOUT, 0};
    if (::poll(&ready, 1, 100) != 1 || !(ready.revents & POLLOUT)) return;
    const ssize_t n = ::write(options_.out_fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed stream loses the line, never the load
    sent += static_cast<size_t>(n);
  }
}

}  // namespace flipcore::aidata
