#pragma once

#include "adult/transmission.hpp"
#include "model_types.hpp"

namespace kestova {

// The model indexes every parameter array without a test. These checks run
// before a model function computes anything and throw std::invalid_argument
// (ValueError in Python) naming the group and field, what the call reads and
// what was given.

// Every array and index value read by the years first_year..last_year
// (none when last_year < first_year).
void check_parameters_for_years(const Pars &pars, long long first_year, long long last_year);

// What run_model reads: the base population and the years 1..proj_years-1.
void check_parameters_for_run(const Pars &pars, int proj_years);

// What one projected year reads; time_step must be at least 1.
void check_parameters_for_year(const Pars &pars, int time_step);

// What the initial state reads: base_pop rows 0..80 of both sexes.
void check_base_pop(const Pars &pars);

// What a run of proj_years driven by transmission reads of its inputs: rate
// columns 0..proj_years-1, the infectiousness of every CD4 stage, all finite and
// at least 0, and a seed in a projected year.
void check_transmission(const TransmissionInputs &tr, int proj_years);

}  // namespace kestova
