#include "adult_hiv_model.hpp"

namespace kestova {

template <typename StateT>
void run_adult_hiv_model(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                         Ws &ws) {
  // not built yet
}

template <typename StateT>
void add_untreated_flows(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

template <typename StateT>
void remove_hiv_deaths(const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_adult_hiv_model<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void add_untreated_flows<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws); \
  template void remove_hiv_deaths<StateT>(const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
