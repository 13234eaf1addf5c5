// The eight line directions as (dcol, drow) steps; a drow of +1 goes to the next
// row. Move generation and mobility both walk lines in this order.
#pragma once

#include <array>
#include <cstdint>

namespace flipcore {

struct Direction {
  int32_t dcol;
  int32_t drow;
};

constexpr std::array<Direction, 8> DIRECTIONS = {{
    {+1, 0},
    {+1, +1},
    {0, +1},
    {-1, +1},
    {-1, 0},
    {-1, -1},
    {0, -1},
    {+1, -1},
}};

}  // namespace flipcore
