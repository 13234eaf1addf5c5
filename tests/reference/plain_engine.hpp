// A plain rendering of the engine's rules, evaluation and search, line for line
// the C++ twin of tests/python/reference.py: an int array board, flip lists
// gathered per direction, a stable sort of the candidates, a node-based hash map
// with a vector of moves per entry. The tests check the real engine against it
// (values bit for bit, moves, whole tables); the bench measures the real
// engine's speed against it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "rules/board.hpp"
#include "search/keys.hpp"

namespace plain {

struct Entry {
  double value;
  uint8_t flag;
  int32_t depth;
  std::vector<flipcore::Move> moves;
};

struct Result {
  double value;
  std::vector<flipcore::Move> moves;
};

struct Engine {
  flipcore::KeySet keys;
  std::unordered_map<uint64_t, Entry> table;
  uint64_t evaluations = 0;
  uint64_t expanded = 0;
};

double evaluate(const flipcore::Board& board, int32_t side);
Result minimax(Engine& engine, flipcore::Board& board, int32_t side, int32_t depth, double alpha,
               double beta, uint64_t key);
uint64_t root_key(const flipcore::KeySet& keys, const flipcore::Board& board, int32_t side);

}  // namespace plain
