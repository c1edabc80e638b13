#include "general_demography.hpp"

namespace kestova {

namespace {

// Net migrants of one sex at ages 1..79, reduced by the mortality of part of the
// year, as a rate on the survived population (rate); an empty cell takes its
// migrants directly.
KESTOVA_VECTOR_CLONES void add_net_migrants(const double *KESTOVA_RESTRICT survival,
                                            const double *KESTOVA_RESTRICT migrants,
                                            double *KESTOVA_RESTRICT next,
                                            double *KESTOVA_RESTRICT rate) {
  for (int a = 1; a < pAG - 1; ++a) {
    const double P = next[a];
    const double reduced = (survival[a] + 1.0) * migrants[a] * 0.5;
    const double r = P != 0.0 ? reduced / P : 0.0;
    rate[a] = r;
    next[a] = P != 0.0 ? (r + 1.0) * P : P + reduced;
  }
}

}  // namespace

template <typename StateT>
void run_general_demography(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                            Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &dem = pars.base.demography;
  const auto &sp = dem.survival_probability;
  const auto &mig = dem.net_migration;
  const auto &curr = state_curr.base.p_total_pop;
  auto &next = state_next.base.p_total_pop;
  auto &deaths = state_next.base.p_total_pop_natural_deaths;

  // Everybody ages one year; those who do not survive are natural deaths.
  for (int s = 0; s < NS; ++s) {
    for (int a = 1; a < pAG; ++a) {
      deaths(a, s) = (1.0 - sp(a, s, t)) * curr(a - 1, s);
      next(a, s) = curr(a - 1, s) - deaths(a, s);
    }
    // The open age group 80+ keeps its own survivors on top of those reaching 80.
    const double d = (1.0 - sp(pAG, s, t)) * curr(pAG - 1, s);
    deaths(pAG - 1, s) += d;
    next(pAG - 1, s) += curr(pAG - 1, s) - d;
  }

  // Net migrants, reduced by the mortality of part of the year, as a rate on
  // the survived population. An empty cell takes its migrants directly.
  for (int s = 0; s < NS; ++s) {
    add_net_migrants(&sp(0, s, t), &mig(0, s, t), &next(0, s), &ws.migration_rate(0, s));
    const int a80 = pAG - 1;
    const double P = next(a80, s);
    const double D = deaths(a80, s);
    if (P != 0.0) {
      const double rate = ((P + 0.5 * D) / (P + D)) * mig(a80, s, t) / P;
      ws.migration_rate(a80, s) = rate;
      next(a80, s) = (rate + 1.0) * P;
    } else {
      // Half-year survival of the open group: from its deaths when it has any,
      // otherwise from the year's survival probability within it.
      const double f = (P + D != 0.0) ? (P + 0.5 * D) / (P + D) : (1.0 + sp(pAG, s, t)) / 2.0;
      ws.migration_rate(a80, s) = 0.0;
      next(a80, s) = P + f * mig(a80, s, t);
    }
  }

  // Births to the mean female population of each fertility age over the year.
  const int f = opts.p_idx_fertility_first;
  const auto &asfr = dem.age_specific_fertility_rate;
  double births = 0.0;
  for (int i = 0; i < opts.p_fertility_age_groups; ++i) {
    births += (curr(f + i, 1) + next(f + i, 1)) * 0.5 * asfr(i, t);
  }
  state_next.base.births(0) = births;

  // Age 0: the surviving births plus the age-0 migrants.
  for (int s = 0; s < NS; ++s) {
    const double B = births * dem.births_sex_prop(s, t);
    const double p0 = sp(0, s, t);
    deaths(0, s) = B * (1.0 - p0);
    const double J = B * p0;
    if (J != 0.0) {
      next(0, s) = J * ((2.0 * p0 + 1.0) * mig(0, s, t) / 3.0 / J + 1.0);
    } else {
      next(0, s) = (2.0 * p0 + 1.0) * mig(0, s, t) / 3.0;
    }
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_general_demography<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
