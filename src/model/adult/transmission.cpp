/*
 * Computes a year's incidence rate from transmission: the living population of the reference ages
 * is the HIV-negative single-age count plus the lane-layout adults with HIV, the infectious weight
 * counts those adults by CD4 stage and treatment, and their ratio scales the year's rate.
 */
#include "transmission.hpp"

#include <algorithm>

#include "age_groups.hpp"

namespace kestova {

double transmission_total_rate(int t, const Pars &pars, const TransmissionInputs &tr,
                               const StateOwned &state_curr, const AdultCells<double> &cells) {
  const auto &opts = pars.base.options;
  const auto &total = state_curr.base.p_total_pop;
  const auto &hiv = state_curr.base.p_hiv_pop;
  const int S = opts.adult_incidence_first_age_group;
  const int R = opts.pAG_INCIDPOP;
  const int first_adult = opts.p_idx_hiv_first_adult;
  // The adult age groups of the reference ages: every group is one single age.
  static_assert(hAG_single_ages, "adult group g is the single age first_adult + g");
  // Clamps the reference ages to adult groups; with S = 15, R = 35 and first_adult = 15, g_first =
  // 0 and g_end = min(35, hAG).
  const int g_first = std::max(S - first_adult, 0);
  const int g_end = std::min(S + R - first_adult, hAG);

  double infectious = 0.0;  // I(t)
  double living = 0.0;      // N(t)
  for (int s = 0; s < NS; ++s) {
    for (int a = S; a < S + R; ++a) living += total(a, s) - hiv(a, s);
    for (int g = g_first; g < g_end; ++g) {
      const int j = g + hAG * s;
      for (int m = 0; m < hCD4; ++m) {
        const double untreated = cells.hiv(j, m);
        double treated = 0.0;
        // Treated adults of CD4 stage m, summed over their duration stages.
        for (int d = 0; d < hART; ++d) treated += cells.art(j, d, m);
        living += untreated + treated;
        infectious += tr.infectiousness(m) * (untreated + tr.art_infectiousness * treated);
      }
    }
  }
  const double rate = living > 0.0 ? tr.rate(t) * infectious / living : 0.0;
  // The seed is added only in the seed year, even when living is 0.
  return t == tr.seed_step ? rate + tr.seed_rate : rate;
}

}  // namespace kestova
