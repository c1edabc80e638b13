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

// Copies the adult cells of `state` into lane layout. A single projected year
// starts from both its states' cells; a run keeps its cells in lane layout.
template <typename StateT>
void load_adult_cells(const StateT &state, AdultCells<double> &cells);

// Writes year t's adult cells (ws.adult.next) into `state`, and the year's
// deaths and initiations from the sub-steps: added to those `state` holds when
// `add_counts` (a single projected year), written over them otherwise (a run).
template <typename StateT>
void store_adult_cells(int t, const Pars &pars, const Ws &ws, bool add_counts, StateT &state);

// The five adult arrays of a state in the model's layout, wherever they are
// (a state, or the output columns of a saved step), and store_adult_cells into them.
struct AdultCellArrays {
  double *hiv;            // h_hiv_adult
  double *art;            // h_art_adult
  double *deaths_no_art;  // h_hiv_deaths_no_art
  double *deaths_art;     // h_hiv_deaths_art
  double *initiation;     // h_art_initiation
};
void write_adult_cells(int t, const Pars &pars, const Ws &ws, bool add_counts,
                       const AdultCellArrays &to);

// Makes year t_next - 1's cells the current ones and clears the cells year
// t_next adds to (a run's next year starts from zero, as its next state does).
void start_next_adult_year(int t_next, const Pars &pars, Ws &ws);

}  // namespace kestova
