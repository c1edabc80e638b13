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

// Every adult age group is one single age (hAG_span): group g is the single age
// p_idx_hiv_first_adult + g. The sub-step steps, which run ten times a year, use
// this directly.
inline constexpr bool hAG_single_ages = [] {
  for (int span : hAG_span) {
    if (span != 1) return false;
  }
  return true;
}();

}  // namespace kestova
