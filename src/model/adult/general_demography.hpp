#pragma once

#include "../model_types.hpp"

namespace kestova {

// Ageing, survival, natural deaths, net migration and births of the whole population.
template <typename StateT>
void run_general_demography(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                            Ws &ws);

}  // namespace kestova
