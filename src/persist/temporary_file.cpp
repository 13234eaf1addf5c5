#include "persist/temporary_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace flipcore {
namespace {

// Bytes of the target's name kept in a temporary's name: with the suffix this
// stays within the usual limit of 255 bytes.
constexpr size_t NAME_STEM_BYTES = 200;

struct TemporaryStem {
  std::string directory;  // the target's directory with its slash, or empty
  std::string prefix;     // the start of every temporary's name: base + ".tmp-"
};

TemporaryStem stem_of(const std::string& target) {
  const size_t slash = target.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  return TemporaryStem{target.substr(0, base), target.substr(base, NAME_STEM_BYTES) + ".tmp-"};
}

// The writer's pid in a temporary's name "<prefix>PID-N", or 0 when `name` is
// not one.
pid_t writer_of(const char* name, const std::string& prefix) {
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return 0;
  const char* p = name + prefix.size();
  long long pid = 0;
  int pid_digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++pid_digits) {
    pid = pid * 10 + (*p - '0');
    if (pid > INT_MAX) return 0;
  }
  if (pid_digits == 0 || *p++ != '-') return 0;
  if (!(*p >= '0' && *p <= '9')) return 0;
  while (*p >= '0' && *p <= '9') ++p;
  return *p == '\0' ? static_cast<pid_t>(pid) : 0;
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void take_owner_and_mode(int fd, const struct stat& old) {
  // Not root: the owner cannot change, the group may (to one of ours); either
  // failure leaves the file as this process made it.
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0)
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  // After the chown, which clears the set-id bits.
  (void)::fchmod(fd, old.st_mode & 07777);
}

// Opens `name` in `dir` without following links or blocking; any access mode.
int open_to_judge(int dir, const char* name) {
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = ::openat(dir, name, O_RDONLY | flags);
  return fd >= 0 || errno != EACCES ? fd : ::openat(dir, name, O_WRONLY | flags);
}

// Unlinks `name` when it is a regular file that no process holds the lock of.
void remove_if_unlocked(int dir, const char* name) {
  const int fd = open_to_judge(dir, name);
  if (fd < 0) return;
  struct stat opened, named;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
      (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) &&
      ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino)
    ::unlinkat(dir, name, 0);
  ::close(fd);
}

}  // namespace

int create_temporary(const std::string& target, std::string& name) {
  static unsigned counter = 0;
  struct stat old;
  const bool replaces = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const TemporaryStem stem = stem_of(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    name =
        stem.directory + stem.prefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    // Private until it has the old file's owner and mode.
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaces ? 0600 : 0666);
    if (fd >= 0) {
      (void)::flock(fd, LOCK_EX | LOCK_NB);  // new: nobody else holds it
      if (replaces) take_owner_and_mode(fd, old);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

void remove_stale_temporaries(const std::string& target) {
  const TemporaryStem stem = stem_of(target);
  if (stem.prefix.size() == std::strlen(".tmp-")) return;  // no base name to match
  DIR* listing = ::opendir(stem.directory.empty() ? "." : stem.directory.c_str());
  if (!listing) return;
  const int dir = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t pid = writer_of(entry->d_name, stem.prefix);
    if (pid > 0 && pid != ::getpid() && process_is_gone(pid))
      remove_if_unlocked(dir, entry->d_name);
  }
  ::closedir(listing);
}

}  // namespace flipcore
