#include "child_ageing.hpp"

namespace kestova {

template <typename StateT>
void run_child_ageing(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                      Ws & /*ws*/) {
  const auto &survival = pars.base.demography.survival_probability;
  const auto &transition = pars.children.children.hc_cd4_transition;
  const int age_end = pars.base.options.p_idx_fertility_first;
  const auto &curr = state_curr.children;
  auto &next = state_next.children;

  for (int s = 0; s < NS; ++s) {
    // Younger band: ages 1..4 receive last year's ages 0..3.
    for (int a = 1; a < hc1AG; ++a) {
      const double surv = survival(a, s, t);
      for (int d = 0; d < hcTIMING; ++d) {
        for (int j = 0; j < hc1CD4; ++j) {
          next.hc1_hiv_pop(j, d, a, s) += surv * curr.hc1_hiv_pop(j, d, a - 1, s);
        }
      }
      for (int j = 0; j < hc1CD4; ++j) {
        for (int u = 0; u < hART; ++u) {
          next.hc1_art_pop(u, j, a, s) += surv * curr.hc1_art_pop(u, j, a - 1, s);
        }
      }
    }

    // Age 4 to age 5: the seven younger CD4 categories are spread over the six
    // older ones; timing category and duration stage are kept.
    const double surv5 = survival(hc1AG, s, t);
    for (int j = 0; j < hc1CD4; ++j) {
      for (int i = 0; i < hc2CD4; ++i) {
        const double share = transition(i, j);
        for (int d = 0; d < hcTIMING; ++d) {
          next.hc2_hiv_pop(i, d, 0, s) += curr.hc1_hiv_pop(j, d, hc1AG - 1, s) * surv5 * share;
        }
        for (int u = 0; u < hART; ++u) {
          next.hc2_art_pop(u, i, 0, s) += curr.hc1_art_pop(u, j, hc1AG - 1, s) * surv5 * share;
        }
      }
    }

    // Older band: ages 6..14 receive last year's ages 5..13 (stored at a - 5).
    // Last year's 14-year-olds left for the adult arrays in the HIV demography step.
    for (int a = hc1AG + 1; a < age_end; ++a) {
      const double surv = survival(a, s, t);
      const int idx = a - hc1AG;
      for (int d = 0; d < hcTIMING; ++d) {
        for (int i = 0; i < hc2CD4; ++i) {
          next.hc2_hiv_pop(i, d, idx, s) += surv * curr.hc2_hiv_pop(i, d, idx - 1, s);
        }
      }
      for (int i = 0; i < hc2CD4; ++i) {
        for (int u = 0; u < hART; ++u) {
          next.hc2_art_pop(u, i, idx, s) += surv * curr.hc2_art_pop(u, i, idx - 1, s);
        }
      }
    }
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_child_ageing<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
