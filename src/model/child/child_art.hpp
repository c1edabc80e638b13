#pragma once

#include "../model_types.hpp"

namespace kestova {

// Child treatment of the year, ending with the child HIV deaths by single age.
// (The year sequence runs add_nosocomial_infections right after it.)
template <typename StateT>
void run_child_art(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws);

// On-treatment deaths of the children in duration stage 0, added to the cells'
// deaths, or with `set_deaths` set to 0 + the deaths (0 where none are recorded).
template <typename StateT>
void add_child_art_early_deaths(int t, const Pars &pars, StateT &state_next, Ws &ws,
                                bool set_deaths);

// Moves every treated child from duration stage `from` to stage `to`.
template <typename StateT>
void advance_child_art_stage(int t, const Pars &pars, StateT &state_next, Ws &ws, int from,
                             int to);

// Last year's total target spread over the coarse age groups.
template <typename StateT>
void split_prev_art_target(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                           Ws &ws);

// Moves the year's initiations from the untreated to the treated children.
template <typename StateT>
void allocate_child_art_initiations(int t, const Pars &pars, StateT &state_next, Ws &ws);

// Adds the year's child HIV deaths to p_hiv_deaths at ages 0..14.
template <typename StateT>
void add_child_hiv_deaths(int t, const Pars &pars, StateT &state_next, Ws &ws);

}  // namespace kestova
