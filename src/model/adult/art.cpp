#include "art.hpp"

namespace kestova {

template <typename StateT>
void run_art_substep(int t, int hts, const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

template <typename StateT>
void add_art_flows(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

template <typename StateT>
void compute_art_target(int t, int hts, int s, const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

template <typename StateT>
void allocate_art_initiations(int t, int s, const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_art_substep<StateT>(int t, int hts, const Pars &pars, StateT &state_next, Ws &ws); \
  template void add_art_flows<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws); \
  template void compute_art_target<StateT>(int t, int hts, int s, const Pars &pars, StateT &state_next, Ws &ws); \
  template void allocate_art_initiations<StateT>(int t, int s, const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
