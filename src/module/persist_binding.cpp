#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string>

#include "module/bindings.hpp"
#include "persist/ai_data.hpp"

namespace py = pybind11;

namespace flipcore {
namespace {

// The C file routines would stop at a NUL and use a shorter path.
void refuse_embedded_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
}

[[noreturn]] void raise_os_error(int error, const std::string& path) {
  py::object name = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!name) throw py::error_already_set();
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

}  // namespace

// An interrupted load keeps what it read, like one that ran out of memory; an
// interrupted save leaves the old file as it was. Either raises what the signal
// handler raised (KeyboardInterrupt for Ctrl-C).
void init(AiData& data, const std::string& path) {
  refuse_embedded_nul(path);
  try {
    init_ai_data(data, path, &python_signal_pending);
  } catch (const TransferInterrupted&) {
    throw py::error_already_set();
  }
}

void save(const AiData& data, const std::string& path) {
  refuse_embedded_nul(path);
  const TranspositionTable& table = data.table;
  if (table.size() > UINT32_MAX)
    throw std::overflow_error("the table has " + std::to_string(table.size()) +
                              " entries; an AI data file holds at most 4294967295");
  int error;
  try {
    error = write_ai_data(data, path, &python_signal_pending);
  } catch (const TransferInterrupted&) {
    throw py::error_already_set();
  }
  if (error != 0) raise_os_error(error, path);
}

}  // namespace flipcore
