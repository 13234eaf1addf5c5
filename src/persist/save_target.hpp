// What a save writes to: the file a path names once its symbolic links are
// followed, and how that file may be written.
#pragma once

#include <string>

namespace flipcore {

enum class TargetKind {
  absent,     // nothing there yet: created atomically
  regular,    // replaced atomically
  in_place,   // a device, FIFO or socket: opened and written as it is
  directory,  // never written
};

// The file that writing to `path` would write: symbolic links are followed, also
// to a target that does not exist yet, so that the link itself stays. Returns 0
// or the errno (ELOOP for a cycle).
int final_target(const std::string& path, std::string& target);

// Returns 0 and the kind of `target`, or the errno of the stat that failed.
int target_kind(const std::string& target, TargetKind& kind);

// The directory part of a path: "." without a slash, "/" for a name in the root.
std::string directory_of(const std::string& path);

}  // namespace flipcore
