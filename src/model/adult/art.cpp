#include "art.hpp"

namespace kestova {

template <typename StateT>
void run_art_substep(int t, int hts, const Pars &pars, StateT &state_next, Ws &ws) {
  add_art_flows(t, pars, state_next, ws);
  for (int s = 0; s < NS; ++s) {
    compute_art_target(t, hts, s, pars, state_next, ws);
    allocate_art_initiations(t, s, pars, state_next, ws);
  }

  // Only the stages eligible this year move; earlier-eligible stages keep
  // their treated people unchanged.
  auto &A = state_next.base.h_art_adult;
  const double dt = pars.base.options.dt;
  for (int s = 0; s < NS; ++s) {
    for (int g = 0; g < hAG; ++g) {
      for (int m = ws.art_elig_cd4_start; m < hCD4; ++m) {
        for (int d = 0; d < hART; ++d) A(d, m, g, s) += dt * ws.grad_art(d, m, g, s);
      }
    }
  }
}

template <typename StateT>
void add_art_flows(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &art = pars.base.art;
  const auto &A = state_next.base.h_art_adult;
  auto &deaths_art = state_next.base.h_hiv_deaths_art;
  const double dt = pars.base.options.dt;
  const double dur0 = art.h_art_stage_dur(0);
  const double dur1 = art.h_art_stage_dur(1);
  const double dropout = art.dropout(t);

  for (int s = 0; s < NS; ++s) {
    for (int g = 0; g < hAG; ++g) {
      for (int m = ws.art_elig_cd4_start; m < hCD4; ++m) {
        for (int d = 0; d < hART; ++d) {
          const double art_deaths_cd4 =
              art.mortality(d, m, g, s) * art.mortaility_time_rate_ratio(d, t) * A(d, m, g, s);
          ws.hiv_deaths_age_sex(g, s) += dt * art_deaths_cd4;
          deaths_art(d, m, g, s) += dt * art_deaths_cd4;
          ws.grad_art(d, m, g, s) = -art_deaths_cd4;
        }
        // Duration stages 0 -> 1 -> 2; stage 2 has no exit to another stage.
        ws.grad_art(0, m, g, s) -= A(0, m, g, s) / dur0;
        ws.grad_art(1, m, g, s) += A(0, m, g, s) / dur0 - A(1, m, g, s) / dur1;
        ws.grad_art(2, m, g, s) += A(1, m, g, s) / dur1;
        // People stopping treatment return untreated to the CD4 stage in which
        // they started it.
        if (dropout > 0.0) {
          for (int d = 0; d < hART; ++d) {
            ws.grad(m, g, s) += dropout * A(d, m, g, s);
            ws.grad_art(d, m, g, s) -= dropout * A(d, m, g, s);
          }
        }
      }
    }
  }
}

template <typename StateT>
void compute_art_target(int t, int hts, int s, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &art = pars.base.art;
  const auto &cd4_mortality = pars.base.natural_history.cd4_mortality;
  const auto &A = state_next.base.h_art_adult;
  const auto &H = state_next.base.h_hiv_adult;
  const double dt = opts.dt;
  const int g_first = opts.hIDX_15PLUS;

  // Treated after this sub-step's other flows, and eligible untreated adults
  // at the start of the sub-step.
  ws.art_curr = 0.0;
  ws.art_elig_total = 0.0;
  ws.art_elig_mort_weighted = 0.0;
  if (g_first < hAG && ws.art_elig_cd4_start < hCD4) {
    for (int g = g_first; g < hAG; ++g) {
      for (int m = ws.art_elig_cd4_start; m < hCD4; ++m) {
        ws.art_curr += (A(0, m, g, s) + dt * ws.grad_art(0, m, g, s)) +
                       (A(1, m, g, s) + dt * ws.grad_art(1, m, g, s)) +
                       (A(2, m, g, s) + dt * ws.grad_art(2, m, g, s));
        if (m >= ws.art_elig_cd4_raw) {
          ws.art_elig_15plus(m, g - g_first) = H(m, g, s);
          ws.art_elig_total += H(m, g, s);
          ws.art_elig_mort_weighted += H(m, g, s) * cd4_mortality(m, g, s);
        }
      }
    }
  }

  // The inputs are reached at the middle of the year after theirs and
  // interpolated linearly in between.
  const double X = hts * dt;
  const double X0 = (hts - 1) * dt;
  const bool first_half = X < 0.5;
  const int y1 = first_half ? t - 2 : t - 1;
  const int y2 = first_half ? t - 1 : t;
  const double anchor = first_half ? 0.5 : 1.5;
  const double u1 = first_half ? 0.5 - X : 1.5 - X;
  const double u2 = first_half ? X + 0.5 : X - 0.5;
  const double a1 = art.adults_on_art(s, y1);
  const double a2 = art.adults_on_art(s, y2);
  const bool p1 = art.adults_on_art_is_percent(s, y1) != 0;
  const bool p2 = art.adults_on_art_is_percent(s, y2) != 0;
  const double C = ws.art_curr;
  const double E = ws.art_elig_total;

  if (p1 && p2) {
    ws.art_coverage_interp = u1 * a1 + u2 * a2;
    ws.art_target = ws.art_coverage_interp * (E + C);
  } else if (!p1 && !p2) {
    ws.art_target = u1 * a1 + u2 * a2;
  } else if (p2) {
    // From a number to a proportion: the coverage moves in a straight line
    // from its present value to reach the proportion at the anchor time.
    ws.art_coverage_curr = (E + C != 0.0) ? C / (E + C) : 0.0;
    ws.art_coverage_interp =
        ws.art_coverage_curr + dt * (a2 - ws.art_coverage_curr) / (anchor - X0);
    ws.art_target = ws.art_coverage_interp * (E + C);
  } else {
    // From a proportion to a number: the proportion counts as a number of
    // this sub-step's eligible and treated adults.
    ws.art_target = u1 * a1 * (E + C) + u2 * a2;
  }

  // Treatment is never stopped to meet a lower target.
  ws.art_initiations_total = ws.art_target > C ? ws.art_target - C : 0.0;
}

template <typename StateT>
void allocate_art_initiations(int /*t*/, int s, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &cd4_mortality = pars.base.natural_history.cd4_mortality;
  const auto &H = state_next.base.h_hiv_adult;
  auto &initiation = state_next.base.h_art_initiation;
  const double dt = opts.dt;
  const double w = pars.base.art.initiation_mortality_weight;
  const int g_first = opts.hIDX_15PLUS;
  const double E = ws.art_elig_total;
  const double Dm = ws.art_elig_mort_weighted;

  if (!(g_first < hAG && ws.art_elig_cd4_raw < hCD4 && E > 0.0)) return;

  // A share 1 - w of the initiations goes by eligible numbers, a share w by
  // expected untreated deaths; without expected deaths, all by numbers.
  for (int g = g_first; g < hAG; ++g) {
    for (int m = ws.art_elig_cd4_raw; m < hCD4; ++m) {
      const double e = ws.art_elig_15plus(m, g - g_first);
      double art_initiations_cd4 =
          Dm != 0.0
              ? ws.art_initiations_total * e * ((1.0 - w) / E + w * cd4_mortality(m, g, s) / Dm)
              : ws.art_initiations_total * e / E;
      // No cell starts more than it has eligible, nor more than it will hold
      // after this sub-step's other flows.
      if (art_initiations_cd4 > e) art_initiations_cd4 = e;
      const double remaining = H(m, g, s) + dt * ws.grad(m, g, s);
      if (art_initiations_cd4 > remaining) art_initiations_cd4 = remaining;

      ws.grad(m, g, s) -= art_initiations_cd4 / dt;
      ws.grad_art(0, m, g, s) += art_initiations_cd4 / dt;
      initiation(m, g, s) += art_initiations_cd4;
    }
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_art_substep<StateT>(int t, int hts, const Pars &pars, StateT &state_next, Ws &ws); \
  template void add_art_flows<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws); \
  template void compute_art_target<StateT>(int t, int hts, int s, const Pars &pars, StateT &state_next, Ws &ws); \
  template void allocate_art_initiations<StateT>(int t, int s, const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
