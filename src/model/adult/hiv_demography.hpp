#pragma once

#include "../model_types.hpp"

namespace kestova {

// Ageing, natural deaths and migration of people living with HIV, with the
// entry of 14-year-old children into adult age group 0.
template <typename StateT>
void run_hiv_demography(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                        Ws &ws);

// Moves the adult stage arrays one age group up (ageing shares in hiv_age_up_prob)
// and applies the relative change of each group from natural deaths and
// migration (hiv_change_factor), except to group 0, which children enter next.
template <typename StateT>
void age_adult_hiv_stages(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                          Ws &ws);

}  // namespace kestova
