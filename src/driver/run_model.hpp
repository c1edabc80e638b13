#pragma once

#include <cstddef>
#include <vector>

#include "../model/adult/transmission.hpp"
#include "../model/model_types.hpp"

namespace kestova {

// Name and shape of one of the 26 state fields.
struct FieldLayout {
  const char *name;
  std::vector<std::ptrdiff_t> shape;
  std::ptrdiff_t size;
};

// The 26 state fields in order: the 12 adult fields, then the 14 child fields.
const std::vector<FieldLayout> &state_field_layout();

// Where a run writes the states it saves. For field k, field_data[k] points at
// [field size, number of saved steps] doubles, column-major: column i holds the
// field in the state of step save_steps[i]. The run writes every column.
struct Outputs {
  std::vector<int> save_steps;
  std::vector<double *> field_data;
};

// Copies `state` into every output column whose save step equals `step`. With a
// workspace, the adult cells (h_hiv_adult, h_art_adult and the year's adult
// deaths and initiations) are written from its lanes instead of the state's arrays.
template <typename StateT>
void save_outputs(const Outputs &outputs, const StateT &state, int step,
                  const Pars *pars = nullptr, const Ws *ws = nullptr);

// Checks every save step in list order; throws std::runtime_error with the
// message of the first failing entry. Every accepted step is one that the run
// produces (0 .. proj_years - 1, or 0 alone when no year is projected).
void check_save_steps(const std::vector<int> &save_steps, int proj_years);

// Runs the projection for steps 0 .. proj_years - 1 and writes the saved steps.
void run_model(const Pars &pars, int proj_years, const Outputs &outputs);

// The same run with each year's total_rate driven by transmission: before year t
// is projected, total_rate[t] is computed from `tr` and the state the year starts
// from (transmission_total_rate) into a buffer of the run's own, which the year
// reads in place of pars' total_rate; pars itself is not changed. Every other
// input and step is the run's. The rates used are written to total_rate_out
// [proj_years] (step 0, the initial state, is not projected: 0).
void run_model_transmission(const Pars &pars, const TransmissionInputs &tr, int proj_years,
                            const Outputs &outputs, double *total_rate_out);

// Projects year time_step from state_curr into the caller's state_next with a
// workspace of its own. state_next is not cleared first.
void project_single_year(int time_step, const Pars &pars, const StateView &state_curr,
                         StateView &state_next);

}  // namespace kestova
