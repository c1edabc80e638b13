#pragma once

#include "../model_types.hpp"

namespace kestova {

// The sub-steps of adult infection, progression, HIV mortality and treatment.
template <typename StateT>
void run_adult_hiv_model(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                         Ws &ws);

// Gathers the time-invariant rates the sub-steps read into ws.adult, once per
// workspace: the untreated rates, and the treated ones when `art` is set.
void gather_adult_rates(const Pars &pars, bool art, Ws &ws);

// Copies the adult cells of state_next the sub-steps update into ws.adult
// (the treated ones only when `art` is set), and back again; the sub-steps'
// deaths and initiations are added to those of state_next.
template <typename StateT>
void gather_adult_cells(const StateT &state_next, bool art, Ws &ws);
template <typename StateT>
void scatter_adult_cells(const Ws &ws, bool art, StateT &state_next);

// Untreated HIV mortality and CD4 progression of one sub-step, and the new
// infections spread over CD4 stages, into grad.
void add_untreated_flows(int t, const Pars &pars, Ws &ws);

// Adds the sub-step's rate of change to the untreated cells.
void apply_untreated_flows(const Pars &pars, Ws &ws);

// Takes the sub-step's HIV deaths out of p_hiv_pop and p_total_pop.
template <typename StateT>
void remove_hiv_deaths(const Pars &pars, StateT &state_next, Ws &ws);

}  // namespace kestova
