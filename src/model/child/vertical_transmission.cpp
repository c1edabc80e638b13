#include "vertical_transmission.hpp"

#include <cmath>

namespace kestova {

namespace {

constexpr int n_regimens = 7;
// Untreated mothers counted for the CD4 shares: adult age groups 0..34, ages 15 to 49.
constexpr int maternal_age_groups = 35;
constexpr int perinatal = 0;     // route index: around delivery
constexpr int breastfeeding = 1;  // route index: breastfeeding, a rate per month
// Rows of vertical_transmission_rate by the untreated mother's CD4 count.
constexpr int vt_cd4_gte350 = 0;
constexpr int vt_cd4_200_350 = 2;
constexpr int vt_cd4_lt200 = 4;
// Infection-timing categories of the child arrays.
constexpr int timing_perinatal = 0;
constexpr int timing_bf_0_6 = 1;
constexpr int timing_bf_6_12 = 2;
constexpr int timing_bf_12_plus = 3;

// Share of mothers still on regimens 4 to 6 after m months at a monthly dropout
// rate: (1 - 2 dropout)^m, kept from the last year with the same rate.
double share_still_on_regimen(Ws &ws, double dropout, int m) {
  auto &kept = ws.regimen_retention;
  if (m >= kept.months) return std::pow(1.0 - 2.0 * dropout, m);
  if (!(kept.dropout[m] == dropout)) {
    kept.still_on[m] = std::pow(1.0 - 2.0 * dropout, m);
    kept.dropout[m] = dropout;
  }
  return kept.still_on[m];
}

}  // namespace

template <typename StateT>
void run_vertical_transmission(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &ch = pars.children.children;
  const auto &sex_prop = pars.base.demography.births_sex_prop;
  const auto &cd4_dist = ch.hc1_cd4_dist;
  const auto &pmtct_rate = ch.PMTCT_transmission_rate;
  const auto &vt_rate = ch.vertical_transmission_rate;
  auto &hc1 = state_next.children.hc1_hiv_pop;
  auto &p_hiv_pop = state_next.base.p_hiv_pop;
  auto &p_infections = state_next.base.p_infections;
  auto &coverage = ws.pmtct_coverage;

  const double hb = state_next.children.hiv_births(0);
  if (!(hb > 0.0)) return;

  // Coverage of each prevention regimen among the mothers of the year.
  ws.pmtct_sum = 0.0;
  for (int k = 0; k < n_regimens; ++k) ws.pmtct_sum += ch.PMTCT(k, t);
  ws.pmtct_denominator = ws.pmtct_sum > hb ? ws.pmtct_sum : hb;
  if (ch.PMTCT_input_is_percent(t)) {
    for (int k = 0; k < n_regimens; ++k) coverage(k) = ch.PMTCT(k, t) / 100.0;
  } else if (ws.pmtct_sum == 0.0) {
    for (int k = 0; k < n_regimens; ++k) coverage(k) = 0.0;
  } else {
    // More mothers reported on prophylaxis than births: coverages add up to 1.
    for (int k = 0; k < n_regimens; ++k) {
      coverage(k) = (ch.PMTCT(k, t) / ws.pmtct_sum) * (ws.pmtct_sum / ws.pmtct_denominator);
    }
  }
  coverage(4) *= ch.PMTCT_dropout(0, t);
  coverage(5) *= ch.PMTCT_dropout(1, t);

  compute_maternal_cd4_shares(t, pars, state_next, ws);
  const double share_gte350 = ws.maternal_cd4_gte350;

  // Regimens 0 and 1 are meant for mothers with CD4 of 350 or more; covering
  // more mothers than that raises their perinatal rates.
  const double cov_01 = coverage(0) + coverage(1);
  double rate0 = pmtct_rate(0, 0, perinatal);
  double rate1 = pmtct_rate(0, 1, perinatal);
  if (cov_01 > share_gte350) {
    const double factor = share_gte350 <= 0.0 ? 1.0 : cov_01 / share_gte350;
    rate0 *= factor;
    rate1 *= factor;
  }

  // Perinatal transmission probability.
  double transmission = coverage(0) * rate0 + coverage(1) * rate1;
  for (int k = 2; k < n_regimens; ++k) transmission += coverage(k) * pmtct_rate(0, k, perinatal);
  if (ws.maternal_hiv_women > 0.0) {
    double untreated = 1.0;
    for (int k = 0; k < n_regimens; ++k) untreated -= coverage(k);
    transmission += untreated * (share_gte350 * vt_rate(vt_cd4_gte350, perinatal) +
                                 ws.maternal_cd4_200_350 * vt_rate(vt_cd4_200_350, perinatal) +
                                 ws.maternal_cd4_lt200 * vt_rate(vt_cd4_lt200, perinatal));
  }
  ws.perinatal_transmission = transmission;

  // Perinatal infections at age 0. The child array splits girls by one minus the
  // boys' share, the population totals by the girls' own share.
  const double perinatal_infections = hb * transmission;
  for (int j = 0; j < hc1CD4; ++j) {
    hc1(j, timing_perinatal, 0, 0) += perinatal_infections * sex_prop(0, t) * cd4_dist(j);
  }
  for (int j = 0; j < hc1CD4; ++j) {
    hc1(j, timing_perinatal, 0, 1) += perinatal_infections * (1.0 - sex_prop(0, t)) * cd4_dist(j);
  }
  for (int s = 0; s < NS; ++s) {
    p_hiv_pop(0, s) += perinatal_infections * sex_prop(s, t);
    p_infections(0, s) += perinatal_infections * sex_prop(s, t);
  }

  // Coverage carried into breastfeeding.
  for (int k = 0; k < n_regimens; ++k) coverage(k) *= 1.0 - pmtct_rate(4, k, perinatal);

  // Groups of two-month intervals: months 0-6, 6-12, 12-24, 24-36.
  compute_bf_transmission(t, pars, ws, 0, 3, 0);
  compute_bf_transmission(t, pars, ws, 3, 6, 1);
  compute_bf_transmission(t, pars, ws, 6, 12, 2);
  compute_bf_transmission(t, pars, ws, 12, 18, 3);

  // Breastfeeding infections of the first year of life, at age 0.
  const int first_year_timing[2] = {timing_bf_0_6, timing_bf_6_12};
  for (int g = 0; g < 2; ++g) {
    for (int s = 0; s < NS; ++s) {
      const double infections = ws.bf_transmission(g) * hb * sex_prop(s, t);
      for (int j = 0; j < hc1CD4; ++j) {
        hc1(j, first_year_timing[g], 0, s) += infections * cd4_dist(j);
      }
      p_hiv_pop(0, s) += infections;
      p_infections(0, s) += infections;
    }
  }

  // Months 12-24 at age 1 and 24-36 at age 2, spread over the sexes by their
  // HIV-negative children; the boys infected here reduce the girls' denominator.
  const auto &p_total_pop = state_next.base.p_total_pop;
  for (int s = 0; s < NS; ++s) {
    for (int a = 1; a <= 2; ++a) {
      const double negative_sex = p_total_pop(a, s) - p_hiv_pop(a, s);
      const double negative_all =
          (p_total_pop(a, 0) + p_total_pop(a, 1)) - (p_hiv_pop(a, 0) + p_hiv_pop(a, 1));
      // No HIV-negative children of this age: nobody to infect.
      if (negative_all == 0.0) continue;
      const double bf = ws.bf_transmission(a + 1);
      for (int j = 0; j < hc1CD4; ++j) {
        const double infections = negative_sex * cd4_dist(j) * hb * bf / negative_all;
        hc1(j, timing_bf_12_plus, a, s) += infections;
        p_infections(a, s) += infections;
      }
      p_hiv_pop(a, s) += negative_sex * bf * hb / negative_all;
    }
  }
}

template <typename StateT>
void compute_maternal_cd4_shares(int t, const Pars &pars, const StateT & /*state_next*/, Ws &ws) {
  const auto &ch = pars.children.children;
  if (ch.mat_prev_input(t)) {
    ws.maternal_cd4_lt200 = ch.prop_lt200(t);
    ws.maternal_cd4_gte350 = ch.prop_gte350(t);
    ws.maternal_cd4_200_350 = 1.0 - ch.prop_gte350(t) - ch.prop_lt200(t);
    ws.maternal_hiv_women = ch.mat_hiv_births(t);
    return;
  }

  // Untreated women aged 15 to 49 of the next-year state.
  constexpr int female = 1;
  const double *hiv = &ws.adult.next->hiv(hAG * female, 0);  // lane i + hAG * female
  const auto cell = [&](int m, int i) { return hiv[i + hLANES * m]; };
  double h350 = 0.0, h200 = 0.0, h0 = 0.0;
  for (int i = 0; i < maternal_age_groups; ++i) {
    h350 += cell(0, i) + cell(1, i);
    h200 += cell(2, i) + cell(3, i);
    h0 += cell(4, i) + cell(5, i) + cell(6, i);
  }
  ws.maternal_hiv_women = h350 + h200 + h0;
  if (ws.maternal_hiv_women > 0.0) {
    ws.maternal_cd4_lt200 = h0 / ws.maternal_hiv_women;
    ws.maternal_cd4_200_350 = h200 / ws.maternal_hiv_women;
    ws.maternal_cd4_gte350 = h350 / ws.maternal_hiv_women;
  } else {
    ws.maternal_cd4_lt200 = 0.0;
    ws.maternal_cd4_200_350 = 1.0;
    ws.maternal_cd4_gte350 = 0.0;
  }
}

void compute_bf_transmission(int t, const Pars &pars, Ws &ws, int m_first, int m_end, int g) {
  const auto &ch = pars.children.children;
  const auto &pmtct_rate = ch.PMTCT_transmission_rate;
  const auto &vt_rate = ch.vertical_transmission_rate;
  const auto &coverage = ws.pmtct_coverage;
  // The sums are kept in locals and stored at the end.
  double acc = ws.bf_transmission(g);
  double untreated_share = ws.bf_untreated_share;
  double regimen_share = ws.bf_regimen_share;
  double coverage_k[n_regimens];
  for (int k = 0; k < n_regimens; ++k) coverage_k[k] = coverage(k);

  double earlier_groups = 0.0;
  for (int h = 0; h < g; ++h) earlier_groups += ws.bf_transmission(h);

  for (int m = m_first; m < m_end; ++m) {
    const double still_bf_art = 1.0 - ch.breastfeeding_duration_art(m, t);
    const double still_bf_no_art = 1.0 - ch.breastfeeding_duration_no_art(m, t);

    // Mothers leave regimens 4 to 6 at a monthly rate, counted from birth: the
    // share still on them, the same for the three.
    const double dropout = m <= 5 ? ch.PMTCT_dropout(4, t) : ch.PMTCT_dropout(5, t);
    const double still_on_regimen = dropout > 0.0 ? share_still_on_regimen(ws, dropout, m) : 1.0;

    // Children neither infected so far nor covered by a regimen.
    untreated_share = 1.0 - ws.perinatal_transmission - acc - earlier_groups;
    for (int k = 0; k < n_regimens; ++k) {
      double cov = coverage_k[k];
      if (k == 2) {
        acc += cov * pmtct_rate(0, 2, breastfeeding) * 2.0 * still_bf_art;
      } else if (k == 3) {
        acc += cov * pmtct_rate(4, 3, breastfeeding) * 2.0 * still_bf_art;
      } else if (k >= 4) {
        if (dropout > 0.0) cov *= still_on_regimen;
        acc += cov * 2.0 * still_bf_art * pmtct_rate(4, k, breastfeeding);
      }
      // Regimens 0 and 1 add no breastfeeding transmission.
      regimen_share = cov;
      untreated_share -= cov;
    }
    if (untreated_share < 0.0) untreated_share = 0.0;

    if (ch.breastfeeding_duration_no_art(m, t) < 1.0) {
      acc += 2.0 *
             (ws.maternal_cd4_lt200 * vt_rate(vt_cd4_lt200, breastfeeding) +
              ws.maternal_cd4_200_350 * vt_rate(vt_cd4_200_350, breastfeeding) +
              ws.maternal_cd4_gte350 * vt_rate(vt_cd4_gte350, breastfeeding)) *
             still_bf_no_art * untreated_share;
    }

    // The first interval counts a quarter.
    if (m == 0) acc *= 0.25;
  }
  ws.bf_transmission(g) = acc;
  ws.bf_untreated_share = untreated_share;
  ws.bf_regimen_share = regimen_share;
}

template <typename StateT>
void add_nosocomial_infections(int t, const Pars &pars, StateT &state_next) {
  const auto &ch = pars.children.children;
  const double total = ch.hc_nosocomial(t);
  if (!(total > 0.0)) return;

  // Shared equally by the ten cells of ages 0 to 4 and the two sexes.
  const double per_cell = total / 10.0;
  auto &hc1 = state_next.children.hc1_hiv_pop;
  for (int s = 0; s < NS; ++s) {
    for (int a = 0; a < hc1AG; ++a) {
      state_next.base.p_infections(a, s) += per_cell;
      state_next.base.p_hiv_pop(a, s) += per_cell;
      for (int j = 0; j < hc1CD4; ++j) {
        if (ch.hc1_cd4_dist(j) > 0.0) hc1(j, timing_perinatal, a, s) += ch.hc1_cd4_dist(j) * per_cell;
      }
    }
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_vertical_transmission<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws); \
  template void compute_maternal_cd4_shares<StateT>(int t, const Pars &pars, const StateT &state_next, Ws &ws); \
  template void add_nosocomial_infections<StateT>(int t, const Pars &pars, StateT &state_next);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
