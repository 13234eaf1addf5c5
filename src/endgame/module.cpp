// The extension module _flipcore_endgame: the exact endgame solver for Python.
//
// A solve runs without the interpreter lock. Every million nodes or so the
// search asks its poller whether to go on; the poller checks the deadline and
// takes the lock back briefly for Python's signal handlers, so Ctrl-C stops
// a long solve. A stop unwinds the search and raises here, with the lock held:
// SolveTimeout for the deadline, the handler's exception (KeyboardInterrupt)
// for a signal.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "endgame/edge_table.hpp"
#include "endgame/solver.hpp"

namespace py = pybind11;

namespace flipcore::endgame {
namespace {

using Clock = std::chrono::steady_clock;

struct Timeout : std::runtime_error {
  Timeout() : std::runtime_error("the solve ran out of time") {}
};

class PythonPoller : public Poller {
 public:
  explicit PythonPoller(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

  bool keep_going() override {
    if (deadline_ && Clock::now() >= *deadline_) {
      timed_out_ = true;
      return false;
    }
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      failure_.emplace();
      return false;
    }
    return true;
  }

  // Called with the lock held, after the search stopped.
  [[noreturn]] void raise() {
    if (timed_out_) throw Timeout{};
    throw *failure_;
  }

 private:
  std::optional<Clock::time_point> deadline_;
  bool timed_out_ = false;
  std::optional<py::error_already_set> failure_;
};

uint64_t checked_board(const py::int_& value, const char* name) {
  if (PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1 ||
      PyObject_RichCompareBool(value.ptr(), py::int_(UINT64_MAX).ptr(), Py_GT) == 1)
    throw py::value_error(std::string(name) + " is a 64-bit board, 0 <= board < 2**64");
  return value.cast<uint64_t>();
}

py::dict solve(const py::int_& own_value, const py::int_& opp_value, std::optional<double> seconds,
               bool all_moves) {
  const uint64_t own = checked_board(own_value, "own");
  const uint64_t opp = checked_board(opp_value, "opp");
  if (own & opp) throw py::value_error("own and opp share a square");
  std::optional<Clock::time_point> deadline;
  if (seconds) {
    if (!(*seconds > 0) || !std::isfinite(*seconds))
      throw py::value_error("seconds must be positive and finite");
    deadline = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
  }
  const Kernel& kernel = active_kernel();
  edge_stable_table();  // built once, before the first timed solve
  PythonPoller poller(deadline);
  std::optional<Solution> solution;
  const auto start = Clock::now();
  {
    py::gil_scoped_release release;
    try {
      solution.emplace(kernel.solve(own, opp, all_moves, poller));
    } catch (const Stopped&) {
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (!solution) poller.raise();
  py::dict result;
  result["margin"] = solution->margin;
  result["best"] = solution->best;
  result["pv"] = solution->pv;
  result["nodes"] = solution->nodes;
  result["seconds"] = elapsed;
  result["kernel"] = kernel.name;
  if (all_moves) {
    py::dict values;
    for (const auto& [square, margin] : solution->values) values[py::int_(square)] = margin;
    result["values"] = values;
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(_flipcore_endgame, m) {
  m.doc() =
      "Exact endgame solver: the final margin under perfect play, with passes, "
      "the empty squares of a finished game to the winner.";
  py::register_exception<Timeout>(m, "SolveTimeout", PyExc_TimeoutError);
  m.attr("PASS") = PASS;
  m.def("solve", &solve, py::arg("own"), py::arg("opp"), py::kw_only(),
        py::arg("seconds") = py::none(), py::arg("all_moves") = false,
        "Solve the position with `own` to move (bit row * 8 + col of each board).\n\n"
        "Returns a dict: margin (own - opp at the end), best (every square of that\n"
        "margin, ascending; empty when own must pass or the game is over), pv (a\n"
        "line of best play to the end, PASS for a pass), nodes, seconds, kernel, and\n"
        "with all_moves, values (square -> margin of each legal move). Raises\n"
        "SolveTimeout past `seconds`, and what a signal handler raises on Ctrl-C.");
  m.def(
      "kernels",
      [] {
        std::vector<std::string> names;
        for (const Kernel* k : runnable_kernels()) names.emplace_back(k->name);
        return names;
      },
      "The solver kernels this processor runs, fastest last.");
}

}  // namespace flipcore::endgame
