#include "vertical_transmission.hpp"

namespace kestova {

template <typename StateT>
void run_vertical_transmission(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  // not built yet
}

template <typename StateT>
void compute_maternal_cd4_shares(int t, const Pars &pars, const StateT &state_next, Ws &ws) {
  // not built yet
}

void compute_bf_transmission(int t, const Pars &pars, Ws &ws, int m_first, int m_end, int g) {
  // not built yet
}

template <typename StateT>
void add_nosocomial_infections(int t, const Pars &pars, StateT &state_next) {
  // not built yet
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_vertical_transmission<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws); \
  template void compute_maternal_cd4_shares<StateT>(int t, const Pars &pars, const StateT &state_next, Ws &ws); \
  template void add_nosocomial_infections<StateT>(int t, const Pars &pars, StateT &state_next);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
