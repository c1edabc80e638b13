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
KESTOVA_VECTOR_CLONES void add_new_infections(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &rr_age = pars.base.incidence.relative_risk_age;
  auto &total = state_next.base.p_total_pop;
  auto &hiv = state_next.base.p_hiv_pop;
  auto &infections = state_next.base.p_infections;
  const int S = opts.adult_incidence_first_age_group;
  const int R = opts.pAG_INCIDPOP;
  const int first_adult = opts.p_idx_hiv_first_adult;
  const double dt = opts.dt;

  // The year's number of infections of each sex is fixed; its spread over ages
  // follows relative risk times the current HIV-negative population. The sums of
  // the two sexes are independent: they run side by side, each in age order.
  const double *KESTOVA_RESTRICT total_m = &total(0, 0);
  const double *KESTOVA_RESTRICT total_f = &total(0, 1);
  const double *KESTOVA_RESTRICT hiv_m = &hiv(0, 0);
  const double *KESTOVA_RESTRICT hiv_f = &hiv(0, 1);
  const double *KESTOVA_RESTRICT rr_m = &rr_age(0, 0, t);  // rr_m[a - S]
  const double *KESTOVA_RESTRICT rr_f = &rr_age(0, 1, t);
  double rr_weighted_m = 0.0;
  double rr_weighted_f = 0.0;
  for (int a = S; a < S + R; ++a) {
    rr_weighted_m += rr_m[a - S] * (total_m[a] - hiv_m[a]);
    rr_weighted_f += rr_f[a - S] * (total_f[a] - hiv_f[a]);
  }
  for (int s = 0; s < NS; ++s) {
    const double *KESTOVA_RESTRICT total_s = s == 0 ? total_m : total_f;
    const double *KESTOVA_RESTRICT hiv_s = s == 0 ? hiv_m : hiv_f;
    const double *KESTOVA_RESTRICT rr = s == 0 ? rr_m : rr_f;
    const double rr_weighted = s == 0 ? rr_weighted_m : rr_weighted_f;
    double *KESTOVA_RESTRICT infections_ts = &ws.p_infections_ts(0, s);
    if (rr_weighted != 0.0) {
      const double per_weight = ws.rate_sex(s) * ws.hiv_negative_incidence_pop(s) / rr_weighted;
      for (int a = S; a < pAG; ++a) infections_ts[a] = (total_s[a] - hiv_s[a]) * rr[a - S] * per_weight;
    } else {
      // No weighted HIV-negative population: no infections of this sex.
      for (int a = S; a < pAG; ++a) infections_ts[a] = 0.0;
    }
  }

  // Infections enter the single-age arrays and, as a rate per year by adult
  // lane, the untreated flows (the sub-step's flows spread them over CD4 stages).
  static_assert(hAG_single_ages, "a group's infections are those of its one single age");
  for (int s = 0; s < NS; ++s) {
    const double *KESTOVA_RESTRICT infections_ts = &ws.p_infections_ts(first_adult, s);
    double *KESTOVA_RESTRICT infections_s = &infections(first_adult, s);
    double *KESTOVA_RESTRICT hiv_s = &hiv(first_adult, s);
    for (int g = 0; g < hAG; ++g) {
      infections_s[g] += dt * infections_ts[g];
      hiv_s[g] += dt * infections_ts[g];
    }
    double *KESTOVA_RESTRICT new_infections = &ws.adult.new_infections(hAG * s);
    for (int g = 0; g < hAG; ++g) new_infections[g] = infections_ts[g];
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void compute_incidence_rates<StateT>(int t, const Pars &pars, const StateT &state_curr, Ws &ws); \
  template void add_new_infections<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
