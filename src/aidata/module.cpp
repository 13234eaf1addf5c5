// The extension module _flipcore_aidata: the AI data file tools for Python.
// Every function works file to file and keeps nothing between calls. The
// native work runs without the interpreter lock; every few megabytes it takes
// the lock back briefly to let Python handle signals (Ctrl-C) and to call the
// caller's progress function, either of which can stop it. Besides the tools,
// LoadWatch shows the progress of the engine's own load (load_watch.hpp).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aidata/load_watch.hpp"
#include "aidata/operations.hpp"
#include "aidata/tool_error.hpp"

namespace py = pybind11;

namespace flipcore::aidata {
namespace {

// The paths later serve as C strings, which end at the first NUL, so "a\0b" would name the file
// "a". The bindings call this before the native work starts, and Python sees a ValueError.
void refuse_embedded_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
}

// Signals and the caller's progress(done, total), from inside the native work.
class PythonProgress : public Progress {
 public:
  // The callback may be None; signals are then still checked at each step.
  explicit PythonProgress(py::object callback) : callback_(std::move(callback)) {}

  // Reached from a Ticker while the interpreter lock is released, so the lock is taken for the
  // length of this call. A false return makes the Ticker throw Cancelled, which unwinds the native
  // work up to run_released.
  bool keep_going(uint64_t done, uint64_t total) override {
    py::gil_scoped_acquire gil;
    try {
      // A nonzero result means a signal handler raised, for example KeyboardInterrupt;
      // error_already_set takes over that pending exception.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      // The callback's return value is ignored: it stops the work only by raising.
      if (!callback_.is_none()) callback_(done, total);
    } catch (py::error_already_set& e) {
      // The Python exception is parked here instead of passing through the native code, which sees
      // only Cancelled. The move happens while the lock is held.
      failure_.emplace(std::move(e));
      return false;
    }
    return true;
  }

  // Needs the lock, and a failure_ filled by a keep_going that returned false; dereferencing the
  // empty optional would be undefined.
  [[noreturn]] void rethrow() { throw *failure_; }

 private:
  // Both members hold Python references. The bindings keep this object outside the released
  // section, so it is also destroyed with the lock held.
  py::object callback_;
  std::optional<py::error_already_set> failure_;
};

// Runs `work` without the interpreter lock; a stop asked for by Python
// re-raises the exception that asked for it.
template <typename Work>
auto run_released(PythonProgress& progress, Work&& work) {
  // Only noted inside the block, because the Python exception may be raised again only after the
  // lock is back.
  bool cancelled = false;
  // The optional lets the result outlive the block without needing a default constructor.
  std::optional<decltype(work())> result;
  {
    // Its destructor takes the lock back on every way out, so a ToolError passing through also
    // reaches the exception translator with the lock held.
    py::gil_scoped_release release;
    try {
      result.emplace(work());
    } catch (const Cancelled&) {
      cancelled = true;
    }
  }
  if (cancelled) progress.rethrow();
  // The result is set here: work() either returned, was cancelled and rethrown above, or left with
  // another exception.
  return std::move(*result);
}

// Python gets its own copy of the bytes, so the result may outlive the summary they came from.
py::bytes as_bytes(const unsigned char* p, size_t n) {
  return py::bytes(reinterpret_cast<const char*>(p), n);
}

// The order matters: a header cut short is not one of the two foreign verdicts and so counts as
// "damaged". Bytes after the last declared record leave a file "intact".
const char* verdict_of(const ScanSummary& s) {
  if (s.intact()) return "intact";
  if (s.header == HeaderVerdict::foreign || s.header == HeaderVerdict::other_format)
    return "not-ai-data";
  return "damaged";
}

// Builds Python objects, so it must run after run_released has returned.
py::dict inspection_dict(const Inspection& r) {
  const ScanSummary& s = r.scan;
  py::dict d;
  d["verdict"] = verdict_of(s);
  // describe_damage is meant for files that are not intact, hence the separate text.
  d["reason"] = s.intact() ? std::string("intact") : describe_damage(s);
  d["size_bytes"] = s.file_size;
  d["records"] = s.records;
  d["declared_records"] = s.declared;
  d["records_end"] = s.records_end;
  // Zero for a damaged file, whatever follows its last complete record.
  d["trailing_bytes"] = s.trailing_bytes();
  d["depth_histogram"] = r.depths.as_map();
  d["exact"] = r.exact;
  d["lower"] = r.lower;
  d["upper"] = r.upper;
  d["other_flags"] = r.other_flags;
  d["off_board_moves"] = r.off_board;
  // Without a valid header there are no keys to show, so the entry is None. The cast gives both
  // branches of the conditional one type.
  d["keys"] = s.header == HeaderVerdict::valid ? py::object(as_bytes(s.keys(), AI_DATA_KEYS_BYTES))
                                               : py::none();
  // At most 32 bytes, and fewer for a shorter file: one of 10 bytes gives all 10.
  d["first_bytes"] = as_bytes(s.header_bytes, s.header_read < 32 ? s.header_read : 32);
  return d;
}

py::dict rewrite_dict(const Rewrite& r) {
  py::dict d;
  d["records_in"] = r.records_in;
  d["records_out"] = r.records_out;
  d["bytes_in"] = r.bytes_in;
  d["bytes_out"] = r.bytes_out;
  return d;
}

py::dict inspect(const std::string& path, py::object progress) {
  refuse_embedded_nul(path);
  PythonProgress p(std::move(progress));
  return inspection_dict(run_released(p, [&] { return inspect_file(path, &p); }));
}

py::bytes keys_of(const std::string& path) {
  refuse_embedded_nul(path);
  std::string keys;
  {
    // No progress is passed, so no Cancelled can arise and run_released isn't needed. The bytes
    // object is built after this block, with the lock held again.
    py::gil_scoped_release release;
    keys = read_keys(path);
  }
  return py::bytes(keys);
}

py::dict repair(const std::string& source, const std::string& target, py::object progress) {
  refuse_embedded_nul(source);
  refuse_embedded_nul(target);
  PythonProgress p(std::move(progress));
  // The lambda uses only native copies of the arguments; p takes the lock itself when called.
  return rewrite_dict(run_released(p, [&] { return repair_file(source, target, &p); }));
}

py::dict header_copy(const std::string& source, const std::string& target) {
  refuse_embedded_nul(source);
  refuse_embedded_nul(target);
  // Serves only to satisfy run_released: header_only_copy takes no Progress, so nothing can cancel
  // it.
  PythonProgress p{py::none()};
  return rewrite_dict(run_released(p, [&] { return header_only_copy(source, target); }));
}

py::dict merge(const std::vector<std::string>& sources, const std::string& target,
               py::object progress) {
  for (const std::string& s : sources) refuse_embedded_nul(s);
  refuse_embedded_nul(target);
  PythonProgress p(std::move(progress));
  return rewrite_dict(run_released(p, [&] { return merge_files(sources, target, &p); }));
}

py::dict prune(const std::string& source, const std::string& target,
               std::optional<int32_t> min_depth, std::optional<uint64_t> max_bytes,
               py::object progress) {
  refuse_embedded_nul(source);
  refuse_embedded_nul(target);
  PythonProgress p(std::move(progress));
  // None arrives as an empty optional. With neither limit every record is kept; with max_bytes the
  // source is read twice, so a 10 MB file reports a total of 20 MB.
  const PruneLimits limits{min_depth, max_bytes};
  return rewrite_dict(run_released(p, [&] { return prune_file(source, target, limits, &p); }));
}

// Sets OSError(errno, strerror, filename), as the built-in file functions do.
void set_os_error(const ToolError& e) {
  // Uses the file system encoding, so a path that isn't valid UTF-8 still round-trips.
  PyObject* name =
      PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size()));
  if (!name) return;  // the decoding error is set instead
  // The next call reads errno, which the decoding above may have changed.
  errno = e.error;
  // Python picks the subclass from errno, such as FileNotFoundError for ENOENT. The call takes its
  // own reference to name, so ours is dropped below.
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
  Py_DECREF(name);
}

std::chrono::milliseconds milliseconds(double seconds, double least) {
  if (!(seconds >= least))
    throw py::value_error("a time of the load watch is too short or not a number");
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

std::unique_ptr<LoadWatch> start_watch(const std::string& path, uint64_t total,
                                       const std::string& line, int fd, double quiet,
                                       double interval, double plain_interval) {
  refuse_embedded_nul(path);
  // The intervals at least a millisecond: the thread sleeps between two looks.
  return std::make_unique<LoadWatch>(LoadWatchOptions{path, total, line, fd, milliseconds(quiet, 0),
                                                      milliseconds(interval, 0.001),
                                                      milliseconds(plain_interval, 0.001)});
}

// How far process `pid` has read the file at `path`: -1 when it has no
// descriptor of it open, or the file cannot be found.
int64_t position_of(int pid, const std::string& path) {
  refuse_embedded_nul(path);
  py::gil_scoped_release release;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return read_position(std::to_string(pid), st.st_dev, st.st_ino);
}

}  // namespace
}  // namespace flipcore::aidata

PYBIND11_MODULE(_flipcore_aidata, m) {
  using namespace flipcore::aidata;
  m.doc() = "AI data file tools: inspect, repair, merge and prune, file to file.";
  // Never destroyed: the translator may run until the interpreter is gone.
  static auto* content_error = new py::exception<ToolError>(m, "ContentError", PyExc_ValueError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ToolError& e) {
      if (e.kind == ToolError::Kind::os) set_os_error(e);
      else py::set_error(*content_error, e.what());
    }
  });
  const auto none = py::none();
  m.def("inspect", &inspect, py::arg("path"), py::arg("progress") = none,
        "Judge a file and count what it holds; one streaming pass.");
  m.def("read_keys", &keys_of, py::arg("path"),
        "The 1040 key bytes of a file with a complete header.");
  m.def("repair", &repair, py::arg("source"), py::arg("target"), py::arg("progress") = none,
        "Write the complete records before any damage to a new file.");
  m.def("header_only_copy", &header_copy, py::arg("source"), py::arg("target"),
        "Write a file with the source's keys and no entries.");
  m.def("merge", &merge, py::arg("sources"), py::arg("target"), py::arg("progress") = none,
        "Merge files that share their keys into one.");
  m.def("prune", &prune, py::arg("source"), py::arg("target"), py::arg("min_depth") = none,
        py::arg("max_bytes") = none, py::arg("progress") = none,
        "Keep the entries of at least a depth, or the deepest that fit in a size.");
  m.def(
      "read_position", &position_of, py::arg("pid"), py::arg("path"),
      "How far a process has read a file: the furthest position of its descriptors of it, or -1.");
  // stop() waits for the thread without the interpreter lock: the thread never
  // takes it, but a caller's other threads may need it meanwhile.
  py::class_<LoadWatch>(m, "LoadWatch",
                        "Shows the progress of this process's load of a file (load_watch.hpp).")
      .def(py::init(&start_watch), py::arg("path"), py::arg("total"), py::arg("line"),
           py::arg("fd") = 2, py::arg("quiet") = 1.0, py::arg("interval") = 0.1,
           py::arg("plain_interval") = 5.0)
      .def("stop", &LoadWatch::stop, py::call_guard<py::gil_scoped_release>(),
           "End the watch; nothing is written after it returns.")
      .def_property_readonly("lines", &LoadWatch::lines_written,
                             "The progress lines written so far.");
}
