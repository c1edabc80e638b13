#pragma once

#include "../model_types.hpp"

namespace kestova {

// Births to women living with HIV, into state_next.hiv_births.
template <typename StateT>
void run_hiv_births(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                    Ws &ws);

}  // namespace kestova
