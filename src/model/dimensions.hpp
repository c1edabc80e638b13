#pragma once

#include <array>

namespace kestova {

// Model variant tag: the only variant, adults plus the child model.
struct ChildModel {};

// Fixed extents of every state, workspace and loop of the model.
inline constexpr int pAG = 81;      // single ages 0..80, 80 open-ended
inline constexpr int NS = 2;        // sexes: 0 male, 1 female
inline constexpr int hAG = 66;      // adult HIV age groups from age 15
inline constexpr int hCD4 = 7;      // adult CD4 stages
inline constexpr int hART = 3;      // treatment-duration stages
inline constexpr int hcAG = 15;     // child ages 0..14
inline constexpr int hc1AG = 5;     // younger child band, ages 0..4
inline constexpr int hc2AG = 10;    // older child band, ages 5..14 (index age - 5)
inline constexpr int hc1CD4 = 7;    // CD4 categories of ages 0..4
inline constexpr int hc2CD4 = 6;    // CD4 categories of ages 5..14
inline constexpr int hcTIMING = 4;  // infection-timing categories
inline constexpr int hcAG_COARSE = 4;  // reporting groups of children on treatment

// Single ages in each adult age group: every group is one single age, group 65 is 80+.
inline constexpr std::array<int, hAG> hAG_span = [] {
  std::array<int, hAG> span{};
  for (auto &s : span) s = 1;
  return span;
}();

}  // namespace kestova
