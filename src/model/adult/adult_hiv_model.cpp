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
    ws.grad.setZero();
    ws.grad_art.setZero();
    ws.hiv_deaths_age_sex.setZero();

    add_untreated_flows(t, pars, state_next, ws);
    add_new_infections(t, pars, state_next, ws);
    if (t >= opts.ts_art_start) run_art_substep(t, hts, pars, state_next, ws);

    for (int s = 0; s < NS; ++s) {
      for (int g = 0; g < hAG; ++g) {
        for (int m = 0; m < hCD4; ++m) H(m, g, s) += dt * ws.grad(m, g, s);
      }
    }
    remove_hiv_deaths(pars, state_next, ws);
  }
}

template <typename StateT>
void add_untreated_flows(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &nh = pars.base.natural_history;
  const auto &H = state_next.base.h_hiv_adult;
  const auto &A = state_next.base.h_art_adult;
  auto &deaths_no_art = state_next.base.h_hiv_deaths_no_art;
  const double dt = opts.dt;
  // Untreated mortality in eligible stages is scaled by the untreated share of
  // the stage once treatment has begun.
  const bool scale_mortality = nh.scale_cd4_mortality != 0 && t >= opts.ts_art_start;

  for (int s = 0; s < NS; ++s) {
    for (int g = 0; g < hAG; ++g) {
      for (int m = 0; m < hCD4; ++m) {
        double cd4_mort_scale = 1.0;
        if (scale_mortality && m >= ws.art_elig_cd4_start && H(m, g, s) > 0.0) {
          const double art_pop_cd4_sum = A(0, m, g, s) + A(1, m, g, s) + A(2, m, g, s);
          cd4_mort_scale = H(m, g, s) / (art_pop_cd4_sum + H(m, g, s));
        }
        const double hiv_deaths_cd4 = cd4_mort_scale * nh.cd4_mortality(m, g, s) * H(m, g, s);
        ws.hiv_deaths_age_sex(g, s) += dt * hiv_deaths_cd4;
        deaths_no_art(m, g, s) += dt * hiv_deaths_cd4;
        ws.grad(m, g, s) = -hiv_deaths_cd4;
      }
      // CD4 progression from stage m to m + 1; the last stage has no outflow.
      for (int m = 0; m < hCD4 - 1; ++m) {
        const double flow = nh.cd4_progression(m, g, s) * H(m, g, s);
        ws.grad(m, g, s) -= flow;
        ws.grad(m + 1, g, s) += flow;
      }
    }
  }
}

template <typename StateT>
void remove_hiv_deaths(const Pars &pars, StateT &state_next, Ws &ws) {
  const int first_adult = pars.base.options.p_idx_hiv_first_adult;
  auto &hiv = state_next.base.p_hiv_pop;
  auto &total = state_next.base.p_total_pop;
  auto &hiv_deaths = state_next.base.p_hiv_deaths;

  for (int s = 0; s < NS; ++s) {
    for (int g = 0; g < hAG; ++g) {
      const int a0 = first_adult + hAG_start_offset[g];
      double group = 0.0;
      for (int a = a0; a < a0 + hAG_span[g]; ++a) group += hiv(a, s);
      ws.p_hiv_pop_group(g) = group;
    }
    // A group's deaths are shared over its single ages by their people living
    // with HIV; a group with nobody living with HIV loses nobody here.
    for (int g = 0; g < hAG; ++g) {
      if (!(ws.p_hiv_pop_group(g) > 0.0)) continue;
      const double rate = ws.hiv_deaths_age_sex(g, s) / ws.p_hiv_pop_group(g);
      const int a0 = first_adult + hAG_start_offset[g];
      for (int a = a0; a < a0 + hAG_span[g]; ++a) {
        const double x = rate * hiv(a, s);
        hiv_deaths(a, s) += x;
        total(a, s) -= x;
        hiv(a, s) -= x;
      }
    }
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_adult_hiv_model<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void add_untreated_flows<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws); \
  template void remove_hiv_deaths<StateT>(const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
