#include "art.hpp"

namespace kestova {

template <typename StateT>
void run_art_substep(int t, int hts, const Pars &pars, StateT &state_next, Ws &ws) {
  add_art_flows(t, pars, state_next, ws);
  for (int s = 0; s < NS; ++s) {
    compute_art_target(t, hts, s, pars, state_next, ws);
    allocate_art_initiations(t, s, pars, state_next, ws);
  }
}

template <typename StateT>
void add_art_flows(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &art = pars.base.art;
  const double dt = pars.base.options.dt;
  const double leave0 = 1.0 / art.h_art_stage_dur(0);  // rate of moving on from stage 0
  const double leave1 = 1.0 / art.h_art_stage_dur(1);
  const double dropout = art.dropout(t);
  const double ratio[hART] = {art.mortaility_time_rate_ratio(0, t),
                              art.mortaility_time_rate_ratio(1, t),
                              art.mortaility_time_rate_ratio(2, t)};
  const int m_first = ws.art_elig_cd4_start;

  for (int s = 0; s < NS; ++s) {
    for (int g = 0; g < hAG; ++g) {
      // One age group and sex: [duration stage, CD4 stage] runs, contiguous.
      double *KESTOVA_RESTRICT A = &state_next.base.h_art_adult(0, 0, g, s);
      const double *KESTOVA_RESTRICT mortality = &art.mortality(0, 0, g, s);
      const Eigen::Index mortality_stride = art.mortality.dimension(0);
      double *KESTOVA_RESTRICT deaths_art = &state_next.base.h_hiv_deaths_art(0, 0, g, s);
      double *KESTOVA_RESTRICT grad = &ws.grad(0, g, s);
      double deaths_of_group = ws.hiv_deaths_age_sex(g, s);

      for (int m = m_first; m < hCD4; ++m) {
        double *a = A + hART * m;
        const double *mort = mortality + mortality_stride * m;
        const double deaths0 = mort[0] * ratio[0] * a[0];
        const double deaths1 = mort[1] * ratio[1] * a[1];
        const double deaths2 = mort[2] * ratio[2] * a[2];
        deaths_of_group += (dt * deaths0 + dt * deaths1) + dt * deaths2;
        deaths_art[hART * m] += dt * deaths0;
        deaths_art[hART * m + 1] += dt * deaths1;
        deaths_art[hART * m + 2] += dt * deaths2;
        // Duration stages 0 -> 1 -> 2; stage 2 has no exit to another stage.
        double g0 = -deaths0 - a[0] * leave0;
        double g1 = -deaths1 + (a[0] * leave0 - a[1] * leave1);
        double g2 = -deaths2 + a[1] * leave1;
        // People stopping treatment return untreated to the CD4 stage in which
        // they started it.
        if (dropout > 0.0) {
          double returning = grad[m];
          returning += dropout * a[0];
          g0 -= dropout * a[0];
          returning += dropout * a[1];
          g1 -= dropout * a[1];
          returning += dropout * a[2];
          g2 -= dropout * a[2];
          grad[m] = returning;
        }
        // The flows are taken from the values at the start of the sub-step
        // and applied at its end; nothing else of the sub-step reads these
        // cells' start values, so they are applied here.
        a[0] += dt * g0;
        a[1] += dt * g1;
        a[2] += dt * g2;
      }
      ws.hiv_deaths_age_sex(g, s) = deaths_of_group;
    }
  }
}

template <typename StateT>
void compute_art_target(int t, int hts, int s, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &art = pars.base.art;
  const auto &cd4_mortality = pars.base.natural_history.cd4_mortality;
  const double dt = opts.dt;
  const int g_first = opts.hIDX_15PLUS;
  const int m_first = ws.art_elig_cd4_start;
  const int m_elig = ws.art_elig_cd4_raw;

  // Treated after this sub-step's other flows (already applied by
  // add_art_flows), and eligible untreated adults at the start of the sub-step.
  double art_curr = 0.0;
  double art_elig_total = 0.0;
  double art_elig_mort_weighted = 0.0;
  if (g_first < hAG && m_first < hCD4) {
    for (int g = g_first; g < hAG; ++g) {
      const double *KESTOVA_RESTRICT A = &state_next.base.h_art_adult(0, 0, g, s);
      const double *KESTOVA_RESTRICT H = &state_next.base.h_hiv_adult(0, g, s);
      const double *KESTOVA_RESTRICT mortality = &cd4_mortality(0, g, s);
      double *KESTOVA_RESTRICT eligible = &ws.art_elig_15plus(0, g - g_first);
      for (int m = m_first; m < hCD4; ++m) {
        const int k = hART * m;
        art_curr += A[k] + A[k + 1] + A[k + 2];
        if (m >= m_elig) {
          eligible[m] = H[m];
          art_elig_total += H[m];
          art_elig_mort_weighted += H[m] * mortality[m];
        }
      }
    }
  }
  ws.art_curr = art_curr;
  ws.art_elig_total = art_elig_total;
  ws.art_elig_mort_weighted = art_elig_mort_weighted;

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
  const double dt = opts.dt;
  const double per_year = 1.0 / dt;  // initiations of the sub-step as a rate per year
  const double w = pars.base.art.initiation_mortality_weight;
  const int g_first = opts.hIDX_15PLUS;
  const int m_first = ws.art_elig_cd4_raw;
  const double E = ws.art_elig_total;
  const double Dm = ws.art_elig_mort_weighted;

  if (!(g_first < hAG && m_first < hCD4 && E > 0.0)) return;

  // A share 1 - w of the initiations goes by eligible numbers, a share w by
  // expected untreated deaths; without expected deaths, all by numbers.
  const double total = ws.art_initiations_total;
  const double by_number = Dm != 0.0 ? (1.0 - w) / E : 1.0 / E;
  const double by_mortality = Dm != 0.0 ? w / Dm : 0.0;
  for (int g = g_first; g < hAG; ++g) {
    const double *KESTOVA_RESTRICT eligible = &ws.art_elig_15plus(0, g - g_first);
    const double *KESTOVA_RESTRICT mortality = &cd4_mortality(0, g, s);
    const double *KESTOVA_RESTRICT H = &state_next.base.h_hiv_adult(0, g, s);
    double *KESTOVA_RESTRICT grad = &ws.grad(0, g, s);
    double *KESTOVA_RESTRICT A = &state_next.base.h_art_adult(0, 0, g, s);
    double *KESTOVA_RESTRICT initiation = &state_next.base.h_art_initiation(0, g, s);
    for (int m = m_first; m < hCD4; ++m) {
      const double e = eligible[m];
      double art_initiations_cd4 = total * e * (by_number + by_mortality * mortality[m]);
      // No cell starts more than it has eligible, nor more than it will hold
      // after this sub-step's other flows.
      if (art_initiations_cd4 > e) art_initiations_cd4 = e;
      const double remaining = H[m] + dt * grad[m];
      if (art_initiations_cd4 > remaining) art_initiations_cd4 = remaining;

      grad[m] -= art_initiations_cd4 * per_year;
      // Into treatment duration stage 0, whose other flows are applied already.
      A[hART * m] += dt * (art_initiations_cd4 * per_year);
      initiation[m] += art_initiations_cd4;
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
