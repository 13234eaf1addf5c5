/*
 * Draws the index key once per process, since a hash made under one key can be undone only with
 * the same key.
 */
#include "search/index_hash.hpp"

#include <random>

namespace flipcore {

namespace {

IndexKey draw_index_key() {
  std::random_device source;
  // Two 32-bit draws fill one word.
  const auto word = [&source] { return uint64_t{source()} << 32 | source(); };
  const uint64_t first = word();
  return IndexKey{first, word()};
}

}  // namespace

const IndexKey& process_index_key() {
  static const IndexKey key = draw_index_key();
  return key;
}

}  // namespace flipcore
