#pragma once

#include "../model_types.hpp"

namespace kestova {

// The sub-steps of adult infection, progression, HIV mortality and treatment.
template <typename StateT>
void run_adult_hiv_model(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                         Ws &ws);

// Untreated HIV mortality and CD4 progression of one sub-step, into grad.
template <typename StateT>
void add_untreated_flows(int t, const Pars &pars, StateT &state_next, Ws &ws);

// Takes the sub-step's HIV deaths out of p_hiv_pop and p_total_pop.
template <typename StateT>
void remove_hiv_deaths(const Pars &pars, StateT &state_next, Ws &ws);

}  // namespace kestova
