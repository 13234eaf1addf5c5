// Reading and writing the AI data file, and what `init` and `save` do with it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "search/ai_data.hpp"

namespace flipcore {

// Polled between blocks of a transfer (about every megabyte) and when a system
// call is interrupted by a signal; true stops the transfer with
// TransferInterrupted. Null polls nothing.
using InterruptPoll = bool (*)();
struct TransferInterrupted {};

// Reads the file's keys into `data.keys` and adds its records to `data.table`.
// False when the file cannot be opened, ends early, or fails a check (magic
// letters, format words, a move count outside 0..64); what was read before
// stays, and so it does when an allocation fails or `interrupted` stops the load
// (both throw).
bool load_ai_data(AiData& data, const std::string& path, InterruptPoll interrupted = nullptr);
// The same parser over bytes in memory.
bool load_ai_data_from_bytes(AiData& data, const unsigned char* bytes, size_t size);

// Writes the key set and every entry of the table to `path`. A missing target or a
// regular file is written atomically: the bytes go to a temporary file beside
// it, which replaces the old file (keeping its mode, and its owner and group
// where the process may set them) only once it is complete and on disk; stale
// temporaries of the same target left by dead processes are removed first. Any
// other existing kind of file (a device, a FIFO) is written in place, so that it
// stays what it is. Returns 0, or the errno of the step that failed, with an old
// regular file untouched; EOVERFLOW when the table has too many entries to count,
// EISDIR for a directory. When `interrupted` stops it, the temporary file is
// removed and TransferInterrupted is thrown.
int write_ai_data(const AiData& data, const std::string& path, InterruptPoll interrupted = nullptr);
// The same bytes, appended to `out`; EOVERFLOW as above, else 0.
int write_ai_data_to_bytes(const AiData& data, std::vector<unsigned char>& out);

// Loads the file, or on failure draws fresh keys and empties the table (keys
// first, table second). An allocation failure or an interruption propagates and
// leaves what was read.
void init_ai_data(AiData& data, const std::string& path, InterruptPoll interrupted = nullptr);

}  // namespace flipcore
