// The AI data: a key set and the table of positions keyed under it. The two
// belong together (a stored key means a position only under the keys it was
// computed with), so they are loaded, saved and searched as one object. The
// module keeps one instance for the process; tests and tools make their own.
#pragma once

#include "search/keys.hpp"
#include "search/table.hpp"

namespace flipcore {

struct AiData {
  KeySet keys;
  TranspositionTable table;
};

}  // namespace flipcore
