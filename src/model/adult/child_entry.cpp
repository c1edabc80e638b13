#include "child_entry.hpp"

namespace kestova {

template <typename StateT>
void collect_child_entry(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                         Ws &ws) {
  // not built yet
}

template <typename StateT>
void add_child_entry(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                     Ws &ws) {
  // not built yet
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void collect_child_entry<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void add_child_entry<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
