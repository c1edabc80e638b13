#include "child_art.hpp"

namespace kestova {

template <typename StateT>
void run_child_art(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws) {
  // not built yet
}

template <typename StateT>
void add_child_art_early_deaths(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

template <typename StateT>
void advance_child_art_stage(int t, const Pars &pars, StateT &state_next, Ws &ws, int from,
                             int to) {
  // not built yet
}

template <typename StateT>
void split_prev_art_target(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                           Ws &ws) {
  // not built yet
}

template <typename StateT>
void allocate_child_art_initiations(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

template <typename StateT>
void add_child_hiv_deaths(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_child_art<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void add_child_art_early_deaths<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws); \
  template void advance_child_art_stage<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws, int from, int to); \
  template void split_prev_art_target<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void allocate_child_art_initiations<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws); \
  template void add_child_hiv_deaths<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
