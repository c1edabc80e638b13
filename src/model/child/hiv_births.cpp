#include "hiv_births.hpp"

namespace kestova {

template <typename StateT>
void run_hiv_births(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                    Ws &ws) {
  // not built yet
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_hiv_births<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
