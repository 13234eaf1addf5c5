// Reading and writing the AI data file, and what `init` and `save` do with it.
#pragma once

#include <string>

#include "search/table.hpp"

namespace flipcore {

// Reads the file into the live key set and adds its records to `table`. False
// when the file cannot be opened, ends early, or fails a check (magic letters,
// format words, a move count outside 0..64); what was read before stays.
bool load_ai_data(TranspositionTable& table, const std::string& path);

// Writes the key set and every entry of `table` to `path`, atomically: the bytes
// go to a temporary file beside it, which replaces the old file only once it is
// complete and on disk. Returns 0, or the errno of the step that failed, with the
// old file untouched; EOVERFLOW when the table has too many entries to count.
int write_ai_data(const TranspositionTable& table, const std::string& path);

// Loads the file, or on failure draws fresh keys and empties the table.
void init_ai_data(TranspositionTable& table, const std::string& path);

// Fresh keys from one 32-bit draw of the system's random source.
void generate_fresh_keys();
// The keys that the draw `seed` gives: 130 outputs of MT19937-64 seeded with it,
// to Z1 and Z2 alternately, then K1 and K2.
void fill_keys_from_seed(uint32_t seed);

}  // namespace flipcore
