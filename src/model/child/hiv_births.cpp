#include "hiv_births.hpp"

namespace kestova {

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
  const double adj = ch.local_adj_factor;
  const double tfr = ch.total_fertility_rate(t);
  // Adult cells of this year and last year: women of group i are lane i + hAG.
  const auto &hiv_next = ws.adult.next->hiv;
  const auto &art_next = ws.adult.next->art;
  const auto &hiv_curr = ws.adult.curr->hiv;
  const auto &art_curr = ws.adult.curr->art;
  const auto lane = [](int i) { return i + hAG * female; };

  // Adult age group i is single age 15 + i.
  for (int i = 0; i < n_fert; ++i) {
    ws.hiv_women_next = 0.0;
    ws.hiv_women_curr = 0.0;
    for (int k = 0; k < hCD4; ++k) {
      ws.hiv_women_next += hiv_next(lane(i), k);
      ws.hiv_women_curr += hiv_curr(lane(i), k);
      for (int d = 0; d < hART; ++d) {
        ws.hiv_women_next += art_next(lane(i), d, k);
        ws.hiv_women_curr += art_curr(lane(i), d, k);
      }
    }

    // An empty female age group has no HIV-positive women: prevalence 0.
    const double women = state_next.base.p_total_pop(first_age + i, female);
    ws.hiv_prev_age = women == 0.0 ? 0.0 : ws.hiv_women_next / women;

    // Fertility of HIV-positive women relative to HIV-negative women, weighted by
    // the women of each CD4 stage and treatment stage averaged over the year.
    // Treatment stage 0 is weighted like untreated women.
    ws.frr_weighted = 0.0;
    for (int k = 0; k < hCD4; ++k) {
      const double untreated_like = (hiv_next(lane(i), k) + hiv_curr(lane(i), k)) * 0.5 +
                                    (art_next(lane(i), 0, k) + art_curr(lane(i), 0, k)) * 0.5;
      const double on_art = (art_next(lane(i), 1, k) + art_curr(lane(i), 1, k)) * 0.5 +
                            (art_next(lane(i), 2, k) + art_curr(lane(i), 2, k)) * 0.5;
      ws.frr_weighted += adj * ch.fert_mult_by_age(i) * ch.fert_mult_off_art(k) * untreated_like +
                         adj * ch.fert_mult_on_art(i) * on_art;
    }
    const double women_avg = (ws.hiv_women_next + ws.hiv_women_curr) * 0.5;
    if (ws.hiv_women_next > 0.0) {
      ws.frr_weighted /= women_avg;
    } else {
      ws.frr_weighted = 1.0;
    }

    const double frr = ws.frr_weighted;
    const double prev = ws.hiv_prev_age;
    ws.hiv_births_age =
        asfr(i, t) * (frr * (tfr * women_avg) / (frr * prev + 1.0 - prev)) / ws.asfr_sum;
    ws.hiv_births_sum += ws.hiv_births_age;
  }

  hiv_births(0) = ws.hiv_births_sum;
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_hiv_births<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
