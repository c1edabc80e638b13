#pragma once

// Cell access across the two child bands: ages 0..4 live in the hc1_ arrays at
// index a, ages 5..14 in the hc2_ arrays at index a - 5.

#include "../model_types.hpp"

namespace kestova {

// Number of CD4 categories at child age a (7 in the younger band, 6 in the older).
inline int child_cd4_count(int a) { return a < hc1AG ? hc1CD4 : hc2CD4; }

// Coarse reporting group (1, 2 or 3) of child age a; the parameter stores it as a double.
inline int child_coarse_group(const Children<double> &ch, int a) {
  return static_cast<int>(ch.hc_age_coarse(a));
}

// Untreated children: CD4 category j, infection timing d, age a, sex s.
template <typename ChildStateT>
auto &untreated_cell(ChildStateT &c, int j, int d, int a, int s) {
  return a < hc1AG ? c.hc1_hiv_pop(j, d, a, s) : c.hc2_hiv_pop(j, d, a - hc1AG, s);
}

// HIV deaths of untreated children, same indices.
template <typename ChildStateT>
auto &untreated_deaths_cell(ChildStateT &c, int j, int d, int a, int s) {
  return a < hc1AG ? c.hc1_noart_aids_deaths(j, d, a, s)
                   : c.hc2_noart_aids_deaths(j, d, a - hc1AG, s);
}

// Treated children: duration stage u, CD4 category j, age a, sex s.
template <typename ChildStateT>
auto &treated_cell(ChildStateT &c, int u, int j, int a, int s) {
  return a < hc1AG ? c.hc1_art_pop(u, j, a, s) : c.hc2_art_pop(u, j, a - hc1AG, s);
}

// HIV deaths of treated children, same indices.
template <typename ChildStateT>
auto &treated_deaths_cell(ChildStateT &c, int u, int j, int a, int s) {
  return a < hc1AG ? c.hc1_art_aids_deaths(u, j, a, s)
                   : c.hc2_art_aids_deaths(u, j, a - hc1AG, s);
}

// Untreated HIV mortality per year of category j, timing d, age a.
inline double untreated_mortality(const Children<double> &ch, int j, int d, int a) {
  return a < hc1AG ? ch.hc1_cd4_mort(j, d, a) : ch.hc2_cd4_mort(j, d, a - hc1AG);
}

// On-treatment mortality per year of category j, duration stage u, age a.
inline double treated_mortality(const Children<double> &ch, int j, int u, int a) {
  return a < hc1AG ? ch.hc1_art_mort(j, u, a) : ch.hc2_art_mort(j, u, a - hc1AG);
}

// Treatment eligibility in year t: every child younger than hc_art_elig_age[t],
// from that age on the CD4 categories above the age's threshold.
inline bool child_art_eligible(const Children<double> &ch, int t, int j, int a) {
  return a < ch.hc_art_elig_age(t) || ch.hc_art_elig_cd4(a, t) < j;
}

}  // namespace kestova

namespace kestova {

// The two child bands as types, so that a loop over the ages of one band
// reaches its arrays without a test of the age: ages 0..4 in the hc1_ arrays at
// index a, ages 5..14 in the hc2_ arrays at index a - 5.
struct YoungerChildBand {
  static constexpr bool younger = true;
  static constexpr int cd4 = hc1CD4;
  template <typename C>
  static auto &untreated(C &c, int j, int d, int a, int s) { return c.hc1_hiv_pop(j, d, a, s); }
  template <typename C>
  static auto &untreated_deaths(C &c, int j, int d, int a, int s) {
    return c.hc1_noart_aids_deaths(j, d, a, s);
  }
  template <typename C>
  static auto &treated(C &c, int u, int j, int a, int s) { return c.hc1_art_pop(u, j, a, s); }
  template <typename C>
  static auto &treated_deaths(C &c, int u, int j, int a, int s) {
    return c.hc1_art_aids_deaths(u, j, a, s);
  }
  static double treated_mortality(const Children<double> &ch, int j, int u, int a) {
    return ch.hc1_art_mort(j, u, a);
  }
};

struct OlderChildBand {
  static constexpr bool younger = false;
  static constexpr int cd4 = hc2CD4;
  template <typename C>
  static auto &untreated(C &c, int j, int d, int a, int s) {
    return c.hc2_hiv_pop(j, d, a - hc1AG, s);
  }
  template <typename C>
  static auto &untreated_deaths(C &c, int j, int d, int a, int s) {
    return c.hc2_noart_aids_deaths(j, d, a - hc1AG, s);
  }
  template <typename C>
  static auto &treated(C &c, int u, int j, int a, int s) { return c.hc2_art_pop(u, j, a - hc1AG, s); }
  template <typename C>
  static auto &treated_deaths(C &c, int u, int j, int a, int s) {
    return c.hc2_art_aids_deaths(u, j, a - hc1AG, s);
  }
  static double treated_mortality(const Children<double> &ch, int j, int u, int a) {
    return ch.hc2_art_mort(j, u, a - hc1AG);
  }
};

// Calls f(band, a) for the child ages a = 0 .. age_end - 1 in order, band being
// YoungerChildBand or OlderChildBand.
template <typename F>
void for_each_child_age(int age_end, F &&f) {
  const int younger_end = age_end < hc1AG ? age_end : hc1AG;
  for (int a = 0; a < younger_end; ++a) f(YoungerChildBand{}, a);
  for (int a = hc1AG; a < age_end; ++a) f(OlderChildBand{}, a);
}

}  // namespace kestova
