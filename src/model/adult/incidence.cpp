#include "incidence.hpp"

#include "age_groups.hpp"

namespace kestova {

template <typename StateT>
void compute_incidence_rates(int t, const Pars &pars, const StateT &state_curr, Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &inc = pars.base.incidence;
  const auto &total = state_curr.base.p_total_pop;
  const auto &hiv = state_curr.base.p_hiv_pop;
  const int S = opts.adult_incidence_first_age_group;
  const int R = opts.pAG_INCIDPOP;

  for (int s = 0; s < NS; ++s) {
    for (int a = S; a < S + R; ++a) {
      ws.hiv_negative_incidence_pop(s) += total(a, s) - hiv(a, s);
    }
  }

  // One rate for both sexes together, split by the female-to-male ratio.
  const double N0 = ws.hiv_negative_incidence_pop(0);
  const double N1 = ws.hiv_negative_incidence_pop(1);
  const double rr = inc.relative_risk_sex(t);
  const double Q = N0 + rr * N1;
  if (Q != 0.0) {
    ws.rate_sex(0) = inc.total_rate(t) * (N0 + N1) / Q;
    ws.rate_sex(1) = (inc.total_rate(t) * rr) * (N0 + N1) / Q;
  } else {
    // Nobody HIV-negative to infect in the reference ages.
    ws.rate_sex(0) = 0.0;
    ws.rate_sex(1) = 0.0;
  }
}

template <typename StateT>
void add_new_infections(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &rr_age = pars.base.incidence.relative_risk_age;
  const auto &cd4_dist = pars.base.natural_history.cd4_initial_distribution;
  auto &total = state_next.base.p_total_pop;
  auto &hiv = state_next.base.p_hiv_pop;
  auto &infections = state_next.base.p_infections;
  const int S = opts.adult_incidence_first_age_group;
  const int R = opts.pAG_INCIDPOP;
  const int first_adult = opts.p_idx_hiv_first_adult;
  const double dt = opts.dt;

  // The year's number of infections of each sex is fixed; its spread over ages
  // follows relative risk times the current HIV-negative population.
  for (int s = 0; s < NS; ++s) {
    ws.hiv_negative_pop.setZero();
    for (int a = S; a < pAG; ++a) ws.hiv_negative_pop(a) = total(a, s) - hiv(a, s);

    ws.rr_weighted_hiv_negative = 0.0;
    for (int a = S; a < S + R; ++a) {
      ws.rr_weighted_hiv_negative += rr_age(a - S, s, t) * ws.hiv_negative_pop(a);
    }

    if (ws.rr_weighted_hiv_negative != 0.0) {
      for (int a = S; a < pAG; ++a) {
        ws.p_infections_ts(a, s) = ws.hiv_negative_pop(a) * ws.rate_sex(s) * rr_age(a - S, s, t) *
                                   ws.hiv_negative_incidence_pop(s) / ws.rr_weighted_hiv_negative;
      }
    } else {
      // No weighted HIV-negative population: no infections of this sex.
      for (int a = S; a < pAG; ++a) ws.p_infections_ts(a, s) = 0.0;
    }
  }

  // Infections enter the single-age arrays and, as a rate per year spread over
  // CD4 stages, the untreated adults of their age group.
  for (int s = 0; s < NS; ++s) {
    for (int g = 0; g < hAG; ++g) {
      const int a0 = first_adult + hAG_start_offset[g];
      double group_infections = 0.0;
      for (int a = a0; a < a0 + hAG_span[g]; ++a) {
        group_infections += ws.p_infections_ts(a, s);
        infections(a, s) += dt * ws.p_infections_ts(a, s);
        hiv(a, s) += dt * ws.p_infections_ts(a, s);
      }
      for (int m = 0; m < hCD4; ++m) {
        ws.grad(m, g, s) += group_infections * cd4_dist(m, g, s);
      }
    }
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void compute_incidence_rates<StateT>(int t, const Pars &pars, const StateT &state_curr, Ws &ws); \
  template void add_new_infections<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
