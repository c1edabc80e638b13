#pragma once

#include "../model_types.hpp"

namespace kestova {

// Ages the children living with HIV by one year within and between the two bands.
template <typename StateT>
void run_child_ageing(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                      Ws &ws);

}  // namespace kestova
