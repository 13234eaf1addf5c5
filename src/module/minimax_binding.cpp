/*
 * Converts a Python board, searches it against the module's shared table and returns the moves and
 * value as a dict. The board and the arguments are checked before the key is made and the search
 * starts, so bad input raises ValueError and leaves the table alone.
 */
#include <pybind11/stl.h>

#include <stdexcept>

#include "module/bindings.hpp"
#include "rules/board.hpp"
#include "search/keys.hpp"
#include "search/search.hpp"

namespace py = pybind11;

namespace flipcore {
namespace {

// The top-left 8x8 cells; longer rows and further rows are ignored.
Board board_from(const std::vector<std::vector<int32_t>>& rows) {
  if (rows.size() < BOARD_SIZE) throw py::value_error("board must have 8 rows of 8 cells");
  Board board{};
  for (int row = 0; row < BOARD_SIZE; ++row) {
    const std::vector<int32_t>& cells = rows[static_cast<size_t>(row)];
    if (cells.size() < BOARD_SIZE) throw py::value_error("board must have 8 rows of 8 cells");
    for (int col = 0; col < BOARD_SIZE; ++col)
      board[square_of(col, row)] = cells[static_cast<size_t>(col)];
  }
  return board;
}

// At depth 0 any player number passes, and it goes on to position_key and minimax as given.
void check_search_arguments(int32_t player, int32_t depth) {
  if (depth < 0) throw py::value_error("depth must be 0 or more");
  if (depth > 0 && player != 1 && player != 2)
    throw py::value_error("player must be 1 or 2 to search (depth above 0)");
}

py::dict result_dict(const SearchResult& result) {
  py::list moves;
  // Moves are (col, row) while the board is indexed row first: the move (2, 3) means board[3][2].
  for (const Move& m : result.moves) moves.append(py::make_tuple(m.col, m.row));
  py::dict out;
  out["moves"] = moves;
  out["val"] = py::float_(result.value);
  return out;
}

}  // namespace

py::dict minimax_moves(const std::vector<std::vector<int32_t>>& board, int32_t player,
                       int32_t depth, double alpha, double beta) {
  const Board cells = board_from(board);
  check_search_arguments(player, depth);
  Discs discs = discs_of(cells);
  const PositionKey key = position_key(discs, player);
  SearchContext context;
  context.table = &module_table();
  context.interrupted = &python_signal_pending;
  SearchResult result;
  try {
    result = minimax(context, discs, player, depth, alpha, beta, key);
  } catch (const SearchInterrupted&) {
    // The poll returned true with the handler's exception still set in Python; error_already_set
    // picks that one up, so nothing may clear it on the way here.
    throw py::error_already_set();
  }
  return result_dict(result);
}

}  // namespace flipcore
