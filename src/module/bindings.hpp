// The bodies of the module's three functions, converted arguments in, Python
// objects out.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace flipcore {

class TranspositionTable;

// The table that the module's searches fill and its init and save read and write.
TranspositionTable& module_table();

pybind11::dict minimax_moves(const std::vector<std::vector<int32_t>>& board, int32_t player,
                             int32_t depth, double alpha, double beta);
void init(const std::string& path);
void save(const std::string& path);

// Lets Ctrl-C stop long work: true when a signal handler raised, with the Python
// error set. The interpreter lock is held throughout.
inline bool python_signal_pending() { return PyErr_CheckSignals() != 0; }

}  // namespace flipcore
