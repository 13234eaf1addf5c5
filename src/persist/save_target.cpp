#include "persist/save_target.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace flipcore {
namespace {

// The whole target of the link at `path`. A link can be replaced by a longer
// one between any two calls, so the buffer grows until the target fits with a
// byte to spare: only then is it known not to have been cut.
int read_link(const std::string& path, size_t size_hint, std::string& link) {
  link.assign(size_hint < 64 ? 64 : size_hint + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), &link[0], link.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < link.size()) {
      link.resize(static_cast<size_t>(n));
      return 0;
    }
    link.assign(2 * link.size(), '\0');
  }
}

}  // namespace

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int final_target(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    std::string link;
    if (const int error = read_link(target, static_cast<size_t>(st.st_size), link)) {
      // Replaced by something that is not a link since the lstat: look again.
      if (error == EINVAL) continue;
      return error;
    }
    target = !link.empty() && link[0] == '/' ? link : directory_of(target) + "/" + link;
  }
  return ELOOP;
}

int target_kind(const std::string& target, TargetKind& kind) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    kind = TargetKind::absent;
  } else if (S_ISREG(st.st_mode)) {
    kind = TargetKind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    kind = TargetKind::directory;
  } else {
    kind = TargetKind::in_place;
  }
  return 0;
}

}  // namespace flipcore
