#include "hiv_births.hpp"

namespace kestova {

namespace {

// Births to HIV-positive women of n consecutive fertility ages, from the adult
// cells of this year (next) and last year (curr) of those ages (lanes, CD4
// stages hLANES apart) and the female population of the ages (women).
KESTOVA_VECTOR_CLONES void hiv_births_by_age(
    int n, double adj, double tfr, double asfr_sum, const double *KESTOVA_RESTRICT hiv_next,
    const double *KESTOVA_RESTRICT hiv_curr, const double *KESTOVA_RESTRICT art_next,
    const double *KESTOVA_RESTRICT art_curr, const double *KESTOVA_RESTRICT women,
    const double *KESTOVA_RESTRICT mult_by_age, const double *KESTOVA_RESTRICT mult_off_art,
    const double *KESTOVA_RESTRICT mult_on_art, const double *KESTOVA_RESTRICT asfr,
    double *KESTOVA_RESTRICT births_age) {
  double women_next[hAG];
  double women_curr[hAG];
  double frr_weighted[hAG];
  for (int i = 0; i < n; ++i) {
    women_next[i] = 0.0;
    women_curr[i] = 0.0;
    frr_weighted[i] = 0.0;
  }
  for (int k = 0; k < hCD4; ++k) {
    const double *KESTOVA_RESTRICT hn = hiv_next + hLANES * k;
    const double *KESTOVA_RESTRICT hc = hiv_curr + hLANES * k;
    const double *KESTOVA_RESTRICT an0 = art_next + hLANES * (0 + hART * k);
    const double *KESTOVA_RESTRICT an1 = art_next + hLANES * (1 + hART * k);
    const double *KESTOVA_RESTRICT an2 = art_next + hLANES * (2 + hART * k);
    const double *KESTOVA_RESTRICT ac0 = art_curr + hLANES * (0 + hART * k);
    const double *KESTOVA_RESTRICT ac1 = art_curr + hLANES * (1 + hART * k);
    const double *KESTOVA_RESTRICT ac2 = art_curr + hLANES * (2 + hART * k);
    const double off_art = mult_off_art[k];
    for (int i = 0; i < n; ++i) {
      women_next[i] = (((women_next[i] + hn[i]) + an0[i]) + an1[i]) + an2[i];
      women_curr[i] = (((women_curr[i] + hc[i]) + ac0[i]) + ac1[i]) + ac2[i];
      // Fertility relative to HIV-negative women, weighted by the women of each
      // CD4 stage and treatment stage averaged over the year. Treatment stage 0
      // is weighted like untreated women.
      const double untreated_like = (hn[i] + hc[i]) * 0.5 + (an0[i] + ac0[i]) * 0.5;
      const double on_art = (an1[i] + ac1[i]) * 0.5 + (an2[i] + ac2[i]) * 0.5;
      frr_weighted[i] += adj * mult_by_age[i] * off_art * untreated_like + adj * mult_on_art[i] * on_art;
    }
  }
  for (int i = 0; i < n; ++i) {
    // An empty female age group has no HIV-positive women: prevalence 0.
    const double prev = women[i] == 0.0 ? 0.0 : women_next[i] / women[i];
    const double women_avg = (women_next[i] + women_curr[i]) * 0.5;
    const double frr = women_next[i] > 0.0 ? frr_weighted[i] / women_avg : 1.0;
    births_age[i] = asfr[i] * (frr * (tfr * women_avg) / (frr * prev + 1.0 - prev)) / asfr_sum;
  }
}

}  // namespace

template <typename StateT>
void run_hiv_births(int t, const Pars &pars, const StateT & /*state_curr*/, StateT &state_next,
                    Ws &ws) {
  const auto &ch = pars.children.children;
  const auto &asfr = pars.base.demography.age_specific_fertility_rate;
  auto &hiv_births = state_next.children.hiv_births;

  // Births to HIV-positive women given as an input of the year.
  if (ch.mat_prev_input(t)) {
    hiv_births(0) = ch.mat_hiv_births(t);
    return;
  }

  const int n_fert = pars.base.options.p_fertility_age_groups;
  const int first_age = pars.base.options.p_idx_fertility_first;
  ws.asfr_sum = 0.0;
  for (int i = 0; i < n_fert; ++i) ws.asfr_sum += asfr(i, t);
  // No fertility ages, or a year without fertility: no births at all.
  if (n_fert <= 0 || ws.asfr_sum == 0.0) {
    hiv_births(0) = 0.0;
    return;
  }

  constexpr int female = 1;
  // Adult cells of this year and last year: women of group i are lane i + hAG,
  // adult age group i is single age 15 + i. Ages are taken hAG at a time.
  const double *women = &state_next.base.p_total_pop(first_age, female);
  double births_age[hAG];
  double births_sum = ws.hiv_births_sum;
  for (int i0 = 0; i0 < n_fert; i0 += hAG) {
    const int n = n_fert - i0 < hAG ? n_fert - i0 : hAG;
    const int lane = hAG * female + i0;
    hiv_births_by_age(n, ch.local_adj_factor, ch.total_fertility_rate(t), ws.asfr_sum,
                      ws.adult.next->hiv.data() + lane, ws.adult.curr->hiv.data() + lane,
                      ws.adult.next->art.data() + lane, ws.adult.curr->art.data() + lane,
                      women + i0, ch.fert_mult_by_age.data() + i0, ch.fert_mult_off_art.data(),
                      ch.fert_mult_on_art.data() + i0, &asfr(i0, t), births_age);
    for (int i = 0; i < n; ++i) births_sum += births_age[i];
  }
  ws.hiv_births_sum = births_sum;
  hiv_births(0) = ws.hiv_births_sum;
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_hiv_births<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
