// The extension module _flipcore_rules: the rules of the game on bitboards, for
// flipcore.rules and flipcore.position. A position is two masks, side 1's
// discs and side 2's (bit row * 8 + col), which a Position computes once from
// its cells and keeps. Squares come back as (col, row) tuples made once at
// import, so a list of moves costs no tuple or int allocation.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>

#include "package_rules/game_rules.hpp"

namespace py = pybind11;

namespace flipcore::package_rules {
namespace {

// The 64 (col, row) tuples, square by square, made at import and kept for the
// life of the process (an extension module is never unloaded); every list of
// squares handed out shares them.
PyObject* square_tuples[SQUARES];

void make_square_tuples() {
  for (int q = 0; q < SQUARES; ++q) {
    square_tuples[q] = Py_BuildValue("(ii)", col_of(q), row_of(q));
    if (square_tuples[q] == nullptr) throw py::error_already_set();
  }
}

// The squares of a mask as (col, row) tuples, lowest square first.
py::list squares_list(uint64_t squares) {
  py::list out(0);
  for (; squares; squares &= squares - 1)
    out.append(py::handle(square_tuples[lowest_square(squares)]));
  return out;
}

void check_side(int side) {
  if (side != 1 && side != 2) throw py::value_error("a side is 1 or 2");
}

void check_square(int square) {
  if (square < 0 || square >= SQUARES) throw py::value_error("a square is 0..63");
}

// The masks of a tuple of 64 cells, or None when a cell is not exactly an int
// 0, 1 or 2 (the caller words the error).
py::object discs_of(const py::tuple& cells) {
  if (PyTuple_GET_SIZE(cells.ptr()) != SQUARES) throw py::value_error("64 cells expected");
  uint64_t side1 = 0, side2 = 0;
  for (int q = 0; q < SQUARES; ++q) {
    PyObject* cell = PyTuple_GET_ITEM(cells.ptr(), q);
    if (!PyLong_CheckExact(cell)) return py::none();
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(cell, &overflow);
    if (overflow != 0 || value < 0 || value > 2) return py::none();
    if (value == 1) side1 |= uint64_t{1} << q;
    if (value == 2) side2 |= uint64_t{1} << q;
  }
  return py::make_tuple(side1, side2);
}

py::tuple cells_of(uint64_t side1, uint64_t side2) {
  if (side1 & side2) throw py::value_error("a square held by both sides");
  PyObject* cells = PyTuple_New(SQUARES);
  if (cells == nullptr) throw py::error_already_set();
  for (int q = 0; q < SQUARES; ++q) {
    const long value = (side1 >> q & 1) ? 1 : (side2 >> q & 1) ? 2 : 0;
    PyTuple_SET_ITEM(cells, q, PyLong_FromLong(value));  // small ints: never fails
  }
  return py::reinterpret_steal<py::tuple>(cells);
}

Sides sides(uint64_t side1, uint64_t side2) {
  if (side1 & side2) throw py::value_error("a square held by both sides");
  return {side1, side2};
}

py::list legal_moves_list(uint64_t side1, uint64_t side2, int side) {
  check_side(side);
  return squares_list(legal_squares(sides(side1, side2), side));
}

uint64_t legal_mask(uint64_t side1, uint64_t side2, int side) {
  check_side(side);
  return legal_squares(sides(side1, side2), side);
}

py::list flips_list(uint64_t side1, uint64_t side2, int side, int square) {
  check_side(side);
  check_square(square);
  py::list out(0);
  for_each_flip_in_walk_order(square, flips_of(sides(side1, side2), side, square),
                              [&](int q) { out.append(py::handle(square_tuples[q])); });
  return out;
}

// The masks after `side` plays (col, row), or None when that turns nothing over
// or is off the board.
py::object play(uint64_t side1, uint64_t side2, int side, int col, int row) {
  check_side(side);
  if (col < 0 || col >= BOARD_SIZE || row < 0 || row >= BOARD_SIZE) return py::none();
  const int square = square_of(col, row);
  const Sides before = sides(side1, side2);
  const uint64_t flips = flips_of(before, side, square);
  if (!flips) return py::none();
  const Sides after = played(before, side, square, flips);
  return py::make_tuple(after.side1, after.side2);
}

int turn(uint64_t side1, uint64_t side2, int side) {
  check_side(side);
  return static_cast<int>(turn_of(sides(side1, side2), side));
}

// Whether `move` is a (col, row) tuple of two ints naming a square of `squares`.
bool names_one_of(PyObject* move, uint64_t squares) {
  if (!PyTuple_CheckExact(move) || PyTuple_GET_SIZE(move) != 2) return false;
  long at[2];
  for (int k = 0; k < 2; ++k) {
    PyObject* v = PyTuple_GET_ITEM(move, k);
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    at[k] = PyLong_AsLongAndOverflow(v, &overflow);
    if (overflow != 0 || at[k] < 0 || at[k] > 7) return false;
  }
  return squares >> square_of(static_cast<int>(at[0]), static_cast<int>(at[1])) & 1;
}

// Whether a search's answer for `side` to move at `depth` fits the rules: each
// move a legal square, a move listed whenever there is one (from depth 1),
// none when there is none, and a finite value.
bool answer_fits(uint64_t side1, uint64_t side2, int side, const py::list& moves, int depth,
                 double value) {
  check_side(side);
  const uint64_t legal = legal_squares(sides(side1, side2), side);
  const Py_ssize_t count = PyList_GET_SIZE(moves.ptr());
  for (Py_ssize_t i = 0; i < count; ++i)
    if (!names_one_of(PyList_GET_ITEM(moves.ptr(), i), legal)) return false;
  if (count > 0 && !legal) return false;
  if (count == 0 && legal && depth > 0) return false;
  return std::isfinite(value);
}

}  // namespace
}  // namespace flipcore::package_rules

PYBIND11_MODULE(_flipcore_rules, m) {
  using namespace flipcore::package_rules;
  m.doc() =
      "The rules of Reversi on bitboards: side 1's and side 2's discs as 64-bit masks, bit "
      "row * 8 + col.";
  make_square_tuples();
  m.attr("MOVES") = 0;
  m.attr("PASSES") = 1;
  m.attr("GAME_OVER") = 2;
  m.def("discs_of", &discs_of, py::arg("cells"),
        "The masks (side1, side2) of 64 cells, or None when a cell is not an int 0, 1 or 2.");
  m.def("cells_of", &cells_of, py::arg("side1"), py::arg("side2"), "The 64 cells of two masks.");
  m.def("legal_moves", &legal_moves_list, py::arg("side1"), py::arg("side2"), py::arg("side"),
        "The squares `side` may play as (col, row), row by row.");
  m.def("legal_mask", &legal_mask, py::arg("side1"), py::arg("side2"), py::arg("side"),
        "The squares `side` may play, as a mask.");
  m.def("flips", &flips_list, py::arg("side1"), py::arg("side2"), py::arg("side"),
        py::arg("square"),
        "The discs `side` turns over on `square`, direction by direction, outwards.");
  m.def("play", &play, py::arg("side1"), py::arg("side2"), py::arg("side"), py::arg("col"),
        py::arg("row"),
        "The masks after `side` plays (col, row), or None when that is not a legal move.");
  m.def("turn", &turn, py::arg("side1"), py::arg("side2"), py::arg("side"),
        "MOVES when `side` has a legal move, PASSES when only the other side has, GAME_OVER.");
  m.def("answer_fits", &answer_fits, py::arg("side1"), py::arg("side2"), py::arg("side"),
        py::arg("moves"), py::arg("depth"), py::arg("value"),
        "Whether a search's moves and value for `side` to move at `depth` fit the rules.");
}
