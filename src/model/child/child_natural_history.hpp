#pragma once

#include "../model_types.hpp"

namespace kestova {

// Eligibility, cotrimoxazole need and factor, untreated child mortality and progression.
template <typename StateT>
void run_child_natural_history(int t, const Pars &pars, StateT &state_next, Ws &ws);

}  // namespace kestova
