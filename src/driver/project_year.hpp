#pragma once

#include "../model/adult/adult_hiv_model.hpp"
#include "../model/adult/general_demography.hpp"
#include "../model/adult/hiv_demography.hpp"
#include "../model/child/child_ageing.hpp"
#include "../model/child/child_art.hpp"
#include "../model/child/child_natural_history.hpp"
#include "../model/child/hiv_births.hpp"
#include "../model/child/vertical_transmission.hpp"
#include "../model/model_types.hpp"

namespace kestova {

// Projects year t from state_curr (year t - 1) into state_next (year t). The
// adult cells of both years are ws.adult.curr and ws.adult.next, in the
// sub-step lane layout; the other cells are the states'. state_next and
// ws.adult.next must hold zeros in the cells the steps add to.
template <typename StateT>
void project_year(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                  Ws &ws) {
  ws.reset();
  run_general_demography(t, pars, state_curr, state_next, ws);
  run_hiv_demography(t, pars, state_curr, state_next, ws);
  run_adult_hiv_model(t, pars, state_curr, state_next, ws);
  run_child_ageing(t, pars, state_curr, state_next, ws);
  run_hiv_births(t, pars, state_curr, state_next, ws);
  run_vertical_transmission(t, pars, state_next, ws);
  run_child_natural_history(t, pars, state_next, ws);
  if (t > pars.base.options.ts_art_start) {
    run_child_art(t, pars, state_curr, state_next, ws);
    add_nosocomial_infections(t, pars, state_next);
  }
}

}  // namespace kestova
