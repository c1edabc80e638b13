#pragma once

#include "../model_types.hpp"

namespace kestova {

// Sums last year's 14-year-old children into hc_entering_adult_hiv / _art.
template <typename StateT>
void collect_child_entry(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                         Ws &ws);

// Adds the collected children to adult age group 0 by adult CD4 stage.
template <typename StateT>
void add_child_entry(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                     Ws &ws);

}  // namespace kestova
