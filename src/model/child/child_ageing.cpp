#include "child_ageing.hpp"

namespace kestova {

namespace {

// Adds to each of `ages` consecutive ages of `cells` cells the survivors of the
// age below: to[cells * a + k] += survival[a] * from[cells * a + k]; Set: sets
// them to 0 + the survivors (what adding to a cleared cell gives).
template <bool Set>
KESTOVA_VECTOR_CLONES void add_child_survivors(int ages, int cells,
                                               const double *KESTOVA_RESTRICT survival,
                                               const double *KESTOVA_RESTRICT from,
                                               double *KESTOVA_RESTRICT to) {
  for (int a = 0; a < ages; ++a) {
    const double surv = survival[a];
    const double *KESTOVA_RESTRICT x = from + cells * a;
    double *KESTOVA_RESTRICT y = to + cells * a;
    for (int k = 0; k < cells; ++k) y[k] = (Set ? 0.0 : y[k]) + surv * x[k];
  }
}

}  // namespace

template <typename StateT>
void run_child_ageing(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                      Ws &ws) {
  const auto add_child_survivors =
      ws.child_cells_set ? ::kestova::add_child_survivors<true> : ::kestova::add_child_survivors<false>;
  const auto &survival = pars.base.demography.survival_probability;
  const auto &transition = pars.children.children.hc_cd4_transition;
  const int age_end = pars.base.options.p_idx_fertility_first;
  const auto &curr = state_curr.children;
  auto &next = state_next.children;

  for (int s = 0; s < NS; ++s) {
    // Younger band: ages 1..4 receive last year's ages 0..3, cell by cell.
    add_child_survivors(hc1AG - 1, hc1CD4 * hcTIMING, &survival(1, s, t),
                        &curr.hc1_hiv_pop(0, 0, 0, s), &next.hc1_hiv_pop(0, 0, 1, s));
    add_child_survivors(hc1AG - 1, hART * hc1CD4, &survival(1, s, t),
                        &curr.hc1_art_pop(0, 0, 0, s), &next.hc1_art_pop(0, 0, 1, s));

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
    if (age_end > hc1AG + 1) {
      add_child_survivors(age_end - (hc1AG + 1), hc2CD4 * hcTIMING, &survival(hc1AG + 1, s, t),
                          &curr.hc2_hiv_pop(0, 0, 0, s), &next.hc2_hiv_pop(0, 0, 1, s));
      add_child_survivors(age_end - (hc1AG + 1), hART * hc2CD4, &survival(hc1AG + 1, s, t),
                          &curr.hc2_art_pop(0, 0, 0, s), &next.hc2_art_pop(0, 0, 1, s));
    }
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_child_ageing<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
