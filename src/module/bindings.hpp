// The bodies of the module's three functions, converted arguments in, Python
// objects out. Each works on the AI data it is given; the module passes its own.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "search/ai_data.hpp"

namespace flipcore {

pybind11::dict minimax_moves(AiData& data, const std::vector<std::vector<int32_t>>& board,
                             int32_t player, int32_t depth, double alpha, double beta);
void init(AiData& data, const std::string& path);
void save(const AiData& data, const std::string& path);

// Lets Ctrl-C stop long work: true when a signal handler raised, with the Python
// error set. The interpreter lock is held throughout.
inline bool python_signal_pending() { return PyErr_CheckSignals() != 0; }

}  // namespace flipcore
