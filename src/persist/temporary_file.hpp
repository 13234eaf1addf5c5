// The temporary file an atomic save writes before renaming it over its target.
//
// Its name is the target's (shortened to stay within the file system's limit on
// names) followed by ".tmp-PID-N", PID being the writing process's. The writer
// holds an exclusive flock on it until it is renamed or removed. A save that
// dies on the way (killed, power lost) leaves it behind; the next save of the
// same target removes every such file whose process no longer exists and whose
// lock nobody holds: the pid test alone could be fooled by a writer in another
// pid namespace on a shared file system, the lock test alone by file systems
// without flock.
#pragma once

#include <string>

namespace flipcore {

// Creates a new temporary file for `target`, locked, with `name` set. When the
// target is a regular file it gets the target's owner and group (where the
// process may set them) and then its mode; otherwise the mode a new file gets.
// Returns the descriptor, or -1 with errno.
int create_temporary(const std::string& target, std::string& name);

// Removes the temporary files of `target` that dead processes left behind.
// Anything it cannot judge or remove it leaves alone.
void remove_stale_temporaries(const std::string& target);

}  // namespace flipcore
