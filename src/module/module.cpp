// The extension module _flipcore. The default module options give the create
// and exec slots and declare that the module does not support several
// interpreters; functions are registered without parameter names, so every
// argument is positional.
//
// The module owns the process's AI data (keys and table): made when the module
// loads, reached by the three functions and nothing else, destroyed at exit.
#include "module/bindings.hpp"
#include "search/ai_data.hpp"

#include <pybind11/stl.h>

namespace {

flipcore::AiData& process_ai_data() {
  static flipcore::AiData data;
  return data;
}

}  // namespace

PYBIND11_MODULE(_flipcore, m) {
  flipcore::AiData& data = process_ai_data();
  // Keys are drawn at load, so that a search before any `init` works with a real
  // key set rather than giving every position the same key.
  data.keys = flipcore::fresh_keys();
  m.def(
      "init", [&data](const std::string& path) { flipcore::init(data, path); },
      "Load AI data from file (or generate fresh if missing)");
  m.def(
      "save", [&data](const std::string& path) { flipcore::save(data, path); },
      "Save AI data to file");
  m.def(
      "minimax_moves",
      [&data](const std::vector<std::vector<int32_t>>& board, int32_t player, int32_t depth,
              double alpha, double beta) {
        return flipcore::minimax_moves(data, board, player, depth, alpha, beta);
      },
      "Run minimax. Returns {\"moves\": [(col, row), ...], \"val\": score}");
}
