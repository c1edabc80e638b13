#pragma once

#include <string>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "../model/model_types.hpp"

namespace kestova {

// One saved field: its shape and, column by column, the values of the saved steps.
struct OutputArray {
  std::string name;
  std::vector<Eigen::Index> field_shape;     // shape of the state field
  Eigen::Tensor<double, 2> columns;          // [field size, number of saved steps]
};

// The 26 outputs of a run, in state-field order.
struct Outputs {
  std::vector<int> save_steps;
  std::vector<OutputArray> arrays;
};

// Copies `state` into every output column whose save step equals `step`.
template <typename StateT>
void save_outputs(Outputs &outputs, const StateT &state, int step);

// Checks every save step in list order; throws std::runtime_error with the
// message of the first failing entry.
void check_save_steps(const std::vector<int> &save_steps, int proj_years);

// Runs the projection for steps 0..proj_years-1 and returns the saved steps.
Outputs run_model(const Pars &pars, int proj_years, std::vector<int> save_steps);

// Projects year time_step from state_curr into the caller's state_next with a
// workspace of its own. state_next is not cleared first.
void project_single_year(int time_step, const Pars &pars, const StateView &state_curr,
                         StateView &state_next);

}  // namespace kestova
