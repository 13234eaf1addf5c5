#include "search/search.hpp"

namespace flipcore {

SearchResult minimax(SearchContext& context, Discs& board, int32_t side, int32_t depth,
                     double alpha, double beta, PositionKey key) {
  RootOutcome root = active_kernel().search(context, board, side, depth, alpha, beta, key);
  SearchResult result{root.value, {}};
  if (root.from_table) {
    result.moves = std::move(root.table_moves);
  } else {
    result.moves.reserve(static_cast<size_t>(root.count));
    for (int i = 0; i < root.count; ++i)
      result.moves.push_back(Move{col_of(root.squares[i]), row_of(root.squares[i])});
  }
  return result;
}

}  // namespace flipcore
