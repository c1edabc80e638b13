#include "incidence.hpp"

namespace kestova {

template <typename StateT>
void compute_incidence_rates(int t, const Pars &pars, const StateT &state_curr, Ws &ws) {
  // not built yet
}

template <typename StateT>
void add_new_infections(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void compute_incidence_rates<StateT>(int t, const Pars &pars, const StateT &state_curr, Ws &ws); \
  template void add_new_infections<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
