#include "child_natural_history.hpp"

namespace kestova {

template <typename StateT>
void run_child_natural_history(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_child_natural_history<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
