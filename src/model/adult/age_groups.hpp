#pragma once

#include <array>

#include "../dimensions.hpp"

namespace kestova {

// Position of the first single age of each adult age group, counted from the
// first adult age (p_idx_hiv_first_adult): the running sum of hAG_span.
inline constexpr std::array<int, hAG> hAG_start_offset = [] {
  std::array<int, hAG> offset{};
  int sum = 0;
  for (int g = 0; g < hAG; ++g) {
    offset[g] = sum;
    sum += hAG_span[g];
  }
  return offset;
}();

}  // namespace kestova
