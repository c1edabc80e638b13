#pragma once

#include "../model_types.hpp"

namespace kestova {

// Yearly incidence rate of each sex from the start-of-year HIV-negative population.
template <typename StateT>
void compute_incidence_rates(int t, const Pars &pars, const StateT &state_curr, Ws &ws);

// New infections of one sub-step, by single age, into p_infections and p_hiv_pop, and
// as a rate per year by adult lane into ws.adult.new_infections.
template <typename StateT>
void add_new_infections(int t, const Pars &pars, StateT &state_next, Ws &ws);

}  // namespace kestova
