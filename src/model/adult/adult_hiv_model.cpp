#include "adult_hiv_model.hpp"

#include <algorithm>

#include "age_groups.hpp"
#include "art.hpp"
#include "incidence.hpp"

namespace kestova {

template <typename StateT>
void run_adult_hiv_model(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                         Ws &ws) {
  const auto &opts = pars.base.options;
  ws.art_elig_cd4_raw = pars.base.art.idx_hm_elig(t);
  ws.art_elig_cd4_start = std::min(pars.base.art.idx_hm_elig(t), hCD4);

  compute_incidence_rates(t, pars, state_curr, ws);
  if (opts.hts_per_year <= 0) return;

  auto &H = state_next.base.h_hiv_adult;
  const double dt = opts.dt;
  // Explicit Euler sub-steps: flows come from the values at the start of the
  // sub-step and are applied once at its end.
  for (int hts = 1; hts <= opts.hts_per_year; ++hts) {
    // grad needs no clearing: add_untreated_flows sets every cell before
    // anything adds to it. Treated adults are updated by the treatment steps.
    ws.hiv_deaths_age_sex.setZero();

    add_untreated_flows(t, pars, state_next, ws);
    add_new_infections(t, pars, state_next, ws);
    if (t >= opts.ts_art_start) run_art_substep(t, hts, pars, state_next, ws);

    {
      double *KESTOVA_RESTRICT h = H.data();
      const double *KESTOVA_RESTRICT grad = ws.grad.data();
      for (Eigen::Index k = 0; k < H.size(); ++k) h[k] += dt * grad[k];
    }
    remove_hiv_deaths(pars, state_next, ws);
  }
}

template <typename StateT>
void add_untreated_flows(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &nh = pars.base.natural_history;
  const double dt = opts.dt;
  // Untreated mortality in eligible stages is scaled by the untreated share of
  // the stage once treatment has begun.
  const bool scale_mortality = nh.scale_cd4_mortality != 0 && t >= opts.ts_art_start;
  const int scale_from = scale_mortality ? ws.art_elig_cd4_start : hCD4;

  for (int s = 0; s < NS; ++s) {
    for (int g = 0; g < hAG; ++g) {
      // One age group and sex: contiguous runs over the CD4 stages.
      const double *KESTOVA_RESTRICT H = &state_next.base.h_hiv_adult(0, g, s);
      const double *KESTOVA_RESTRICT A = &state_next.base.h_art_adult(0, 0, g, s);
      const double *KESTOVA_RESTRICT mortality = &nh.cd4_mortality(0, g, s);
      const double *KESTOVA_RESTRICT progression = &nh.cd4_progression(0, g, s);
      double *KESTOVA_RESTRICT deaths_no_art = &state_next.base.h_hiv_deaths_no_art(0, g, s);
      double *KESTOVA_RESTRICT grad = &ws.grad(0, g, s);
      double deaths_of_group = ws.hiv_deaths_age_sex(g, s);

      // Mortality, and CD4 progression from stage m to m + 1 (the last stage
      // has no outflow): each stage gains what the stage below loses.
      double inflow = 0.0;
      for (int m = 0; m < hCD4; ++m) {
        double cd4_mort_scale = 1.0;
        if (m >= scale_from && H[m] > 0.0) {
          const double art_pop_cd4_sum = A[hART * m] + A[hART * m + 1] + A[hART * m + 2];
          cd4_mort_scale = H[m] / (art_pop_cd4_sum + H[m]);
        }
        const double hiv_deaths_cd4 = cd4_mort_scale * mortality[m] * H[m];
        deaths_of_group += dt * hiv_deaths_cd4;
        deaths_no_art[m] += dt * hiv_deaths_cd4;
        const double outflow = m < hCD4 - 1 ? progression[m] * H[m] : 0.0;
        grad[m] = (-hiv_deaths_cd4 + inflow) - outflow;
        inflow = outflow;
      }
      ws.hiv_deaths_age_sex(g, s) = deaths_of_group;
    }
  }
}

template <typename StateT>
void remove_hiv_deaths(const Pars &pars, StateT &state_next, Ws &ws) {
  const int first_adult = pars.base.options.p_idx_hiv_first_adult;
  auto &hiv = state_next.base.p_hiv_pop;
  auto &total = state_next.base.p_total_pop;
  auto &hiv_deaths = state_next.base.p_hiv_deaths;

  static_assert(hAG_single_ages, "a group's deaths are taken from its one single age");
  for (int s = 0; s < NS; ++s) {
    double *KESTOVA_RESTRICT hiv_s = &hiv(first_adult, s);
    double *KESTOVA_RESTRICT total_s = &total(first_adult, s);
    double *KESTOVA_RESTRICT deaths_s = &hiv_deaths(first_adult, s);
    const double *KESTOVA_RESTRICT group_deaths = &ws.hiv_deaths_age_sex(0, s);
    // A group's deaths are shared over its single ages by their people living
    // with HIV; a group with nobody living with HIV loses nobody here.
    for (int g = 0; g < hAG; ++g) {
      const double group_hiv = hiv_s[g];
      if (!(group_hiv > 0.0)) continue;
      const double x = group_deaths[g] / group_hiv * hiv_s[g];
      deaths_s[g] += x;
      total_s[g] -= x;
      hiv_s[g] -= x;
    }
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_adult_hiv_model<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void add_untreated_flows<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws); \
  template void remove_hiv_deaths<StateT>(const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
