#include "hiv_demography.hpp"

namespace kestova {

template <typename StateT>
void run_hiv_demography(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                        Ws &ws) {
  // not built yet
}

template <typename StateT>
void age_adult_hiv_stages(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                          Ws &ws) {
  // not built yet
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_hiv_demography<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void age_adult_hiv_stages<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
