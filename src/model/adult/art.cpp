#include "art.hpp"

namespace kestova {

void run_art_substep(int t, int hts, const Pars &pars, Ws &ws) {
  add_art_flows(t, pars, ws);
  for (int s = 0; s < NS; ++s) {
    compute_art_target(t, hts, s, pars, ws);
    allocate_art_initiations(t, s, pars, ws);
  }
}

namespace {

// Treated flows of one CD4 stage over all lanes, duration stages 0, 1, 2.
// Dropout: people stopping treatment return untreated to this CD4 stage. Adds
// the stage's treated after the flows to treated_sum (lane by lane).
template <bool Dropout>
KESTOVA_VECTOR_CLONES void treated_stage_flows(
    double dt, double leave0, double leave1, double dropout, double ratio0, double ratio1,
    double ratio2, double *KESTOVA_RESTRICT a0, double *KESTOVA_RESTRICT a1,
    double *KESTOVA_RESTRICT a2, const double *KESTOVA_RESTRICT mort0,
    const double *KESTOVA_RESTRICT mort1, const double *KESTOVA_RESTRICT mort2,
    double *KESTOVA_RESTRICT deaths_of_group, double *KESTOVA_RESTRICT deaths0_art,
    double *KESTOVA_RESTRICT deaths1_art, double *KESTOVA_RESTRICT deaths2_art,
    double *KESTOVA_RESTRICT grad, double *KESTOVA_RESTRICT treated_sum) {
  for (int j = 0; j < hLANES; ++j) {
    const double deaths0 = mort0[j] * ratio0 * a0[j];
    const double deaths1 = mort1[j] * ratio1 * a1[j];
    const double deaths2 = mort2[j] * ratio2 * a2[j];
    deaths_of_group[j] += (dt * deaths0 + dt * deaths1) + dt * deaths2;
    deaths0_art[j] += dt * deaths0;
    deaths1_art[j] += dt * deaths1;
    deaths2_art[j] += dt * deaths2;
    // Duration stages 0 -> 1 -> 2; stage 2 has no exit to another stage.
    double g0 = -deaths0 - a0[j] * leave0;
    double g1 = -deaths1 + (a0[j] * leave0 - a1[j] * leave1);
    double g2 = -deaths2 + a1[j] * leave1;
    if (Dropout) {
      double returning = grad[j];
      returning += dropout * a0[j];
      g0 -= dropout * a0[j];
      returning += dropout * a1[j];
      g1 -= dropout * a1[j];
      returning += dropout * a2[j];
      g2 -= dropout * a2[j];
      grad[j] = returning;
    }
    // The flows are taken from the values at the start of the sub-step and
    // applied at its end; nothing else of the sub-step reads these cells'
    // start values, so they are applied here.
    a0[j] += dt * g0;
    a1[j] += dt * g1;
    a2[j] += dt * g2;
    treated_sum[j] += (a0[j] + a1[j]) + a2[j];
  }
}

}  // namespace

void add_art_flows(int t, const Pars &pars, Ws &ws) {
  const auto &art = pars.base.art;
  auto &lanes = ws.adult;
  const double dt = pars.base.options.dt;
  const double leave0 = 1.0 / art.h_art_stage_dur(0);  // rate of moving on from stage 0
  const double leave1 = 1.0 / art.h_art_stage_dur(1);
  const double dropout = art.dropout(t);
  const auto flows = dropout > 0.0 ? treated_stage_flows<true> : treated_stage_flows<false>;
  const double ratio0 = art.mortaility_time_rate_ratio(0, t);
  const double ratio1 = art.mortaility_time_rate_ratio(1, t);
  const double ratio2 = art.mortaility_time_rate_ratio(2, t);

  set_zero(lanes.treated_after_flows);
  for (int m = ws.art_elig_cd4_start; m < hCD4; ++m) {
    flows(dt, leave0, leave1, dropout, ratio0, ratio1, ratio2, &lanes.next->art(0, 0, m),
          &lanes.next->art(0, 1, m), &lanes.next->art(0, 2, m), &lanes.art_mortality(0, 0, m),
          &lanes.art_mortality(0, 1, m), &lanes.art_mortality(0, 2, m),
          ws.hiv_deaths_age_sex.data(), &lanes.deaths_art(0, 0, m), &lanes.deaths_art(0, 1, m),
          &lanes.deaths_art(0, 2, m), &lanes.grad(0, m), lanes.treated_after_flows.data());
  }
}

KESTOVA_VECTOR_CLONES void compute_art_target(int t, int hts, int s, const Pars &pars, Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &art = pars.base.art;
  const auto &lanes = ws.adult;
  const double dt = opts.dt;
  const int g_first = opts.hIDX_15PLUS;
  const int m_first = ws.art_elig_cd4_start;
  const int m_elig = ws.art_elig_cd4_raw;

  // Treated after this sub-step's other flows (applied and summed by lane over
  // the CD4 stages by add_art_flows), and eligible untreated adults at the start
  // of the sub-step.
  // Sums by lane over the CD4 stages, then over the lanes of sex s in halves
  // (a fixed order, the same whichever vector width runs it).
  const int j_first = g_first + hAG * s;
  const int n = hAG - g_first;
  constexpr int width = 128;  // a power of two of at least hAG lanes
  static_assert(width >= hAG && (width & (width - 1)) == 0, "lane sums fold in halves");
  // Lanes from n on would hold zeros; they are left out of the sums instead.
  const int used = n > 0 ? n : 0;
  double treated[width];
  double eligible[width];
  double eligible_mort_weighted[width];
  for (int i = 0; i < (used > 0 ? used : 1); ++i) {
    treated[i] = 0.0;
    eligible[i] = 0.0;
    eligible_mort_weighted[i] = 0.0;
  }
  if (n > 0) {
    const double *KESTOVA_RESTRICT treated_lanes = lanes.treated_after_flows.data() + j_first;
    for (int i = 0; i < n; ++i) treated[i] = treated_lanes[i];
  }
  for (int m = m_first; m < hCD4; ++m) {
    if (m < m_elig) continue;
    const double *KESTOVA_RESTRICT H = &lanes.next->hiv(j_first, m);
    const double *KESTOVA_RESTRICT mortality = &lanes.cd4_mortality(j_first, m);
    for (int i = 0; i < n; ++i) {
      eligible[i] += H[i];
      eligible_mort_weighted[i] += H[i] * mortality[i];
    }
  }
  // Each fold adds entry i + half to entry i; only the first `len` entries can
  // be other than zero, and adding a zero changes nothing (a lane sum counted
  // up from +0 is never -0), so only those are added.
  int len = used;
  for (int half = width / 2; half >= 1; half /= 2) {
    for (int i = 0; i < len - half; ++i) {
      treated[i] += treated[i + half];
      eligible[i] += eligible[i + half];
      eligible_mort_weighted[i] += eligible_mort_weighted[i + half];
    }
    if (len > half) len = half;
  }
  const double art_curr = treated[0];
  const double art_elig_total = eligible[0];
  const double art_elig_mort_weighted = eligible_mort_weighted[0];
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

KESTOVA_VECTOR_CLONES void allocate_art_initiations(int /*t*/, int s, const Pars &pars, Ws &ws) {
  const auto &opts = pars.base.options;
  auto &lanes = ws.adult;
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
  const int j_first = g_first + hAG * s;
  const int j_end = hAG + hAG * s;
  for (int m = m_first; m < hCD4; ++m) {
    // The eligible are the untreated at the start of the sub-step, whose cells
    // are updated only after the treatment steps.
    const double *KESTOVA_RESTRICT H = &lanes.next->hiv(0, m);
    const double *KESTOVA_RESTRICT mortality = &lanes.cd4_mortality(0, m);
    double *KESTOVA_RESTRICT grad = &lanes.grad(0, m);
    double *KESTOVA_RESTRICT A0 = &lanes.next->art(0, 0, m);
    double *KESTOVA_RESTRICT initiation = &lanes.initiation(0, m);
    for (int j = j_first; j < j_end; ++j) {
      const double e = H[j];
      double art_initiations_cd4 = total * e * (by_number + by_mortality * mortality[j]);
      // No cell starts more than it has eligible, nor more than it will hold
      // after this sub-step's other flows.
      if (art_initiations_cd4 > e) art_initiations_cd4 = e;
      const double remaining = e + dt * grad[j];
      if (art_initiations_cd4 > remaining) art_initiations_cd4 = remaining;

      grad[j] -= art_initiations_cd4 * per_year;
      // Into treatment duration stage 0, whose other flows are applied already.
      A0[j] += dt * (art_initiations_cd4 * per_year);
      initiation[j] += art_initiations_cd4;
    }
  }
}

}  // namespace kestova
