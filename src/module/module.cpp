// The extension module _flipcore. The default module options give the create
// and exec slots and declare that the module does not support several
// interpreters; functions are registered without parameter names, so every
// argument is positional.
#include "module/bindings.hpp"
#include "persist/ai_data.hpp"

#include <pybind11/stl.h>

PYBIND11_MODULE(_flipcore, m) {
  // Keys are drawn at load, so that a search before any `init` works with a real
  // key set rather than giving every position the same key.
  flipcore::generate_fresh_keys();
  m.def("init", &flipcore::init, "Load AI data from file (or generate fresh if missing)");
  m.def("save", &flipcore::save, "Save AI data to file");
  m.def("minimax_moves", &flipcore::minimax_moves,
        "Run minimax. Returns {\"moves\": [(col, row), ...], \"val\": score}");
}
