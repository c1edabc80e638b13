#include "run_model.hpp"

#include <memory>
#include <stdexcept>

#include "project_year.hpp"

namespace kestova {

namespace {

Outputs make_outputs(std::vector<int> save_steps) {
  Outputs outputs;
  const auto n = static_cast<Eigen::Index>(save_steps.size());
  outputs.save_steps = std::move(save_steps);
  StateOwned shapes_from;  // only its extents are read
  for_each_state_field(shapes_from, [&](const char *name, auto &field) {
    OutputArray out;
    out.name = name;
    for (int i = 0; i < field.NumDimensions; ++i) out.field_shape.push_back(field.dimension(i));
    out.columns.resize(field.size(), n);
    out.columns.setZero();
    outputs.arrays.push_back(std::move(out));
  });
  return outputs;
}

}  // namespace

template <typename StateT>
void save_outputs(Outputs &outputs, const StateT &state, int step) {
  for (std::size_t i = 0; i < outputs.save_steps.size(); ++i) {
    if (outputs.save_steps[i] != step) continue;
    std::size_t k = 0;
    for_each_state_field(state, [&](const char *, const auto &field) {
      double *column = outputs.arrays[k++].columns.data() + i * field.size();
      const double *from = field.data();
      std::copy(from, from + field.size(), column);
    });
  }
}

template void save_outputs<StateOwned>(Outputs &, const StateOwned &, int);
template void save_outputs<StateView>(Outputs &, const StateView &, int);

void check_save_steps(const std::vector<int> &save_steps, int proj_years) {
  for (int step : save_steps) {
    if (step < 0) {
      throw std::runtime_error("Output step must be at least 0, got '" + std::to_string(step) +
                               "'.\n");
    }
    if (step > proj_years) {
      throw std::runtime_error(
          "Output step can be at most number of time steps run which is '" +
          std::to_string(proj_years) + "', got step '" + std::to_string(step) + "'.\n");
    }
    // A step equal to proj_years is never produced: its column would stay zero.
    if (step == proj_years && proj_years >= 1) {
      throw std::runtime_error(
          "Output step must be less than the number of time steps run which is '" +
          std::to_string(proj_years) + "', got step '" + std::to_string(step) + "'.\n");
    }
  }
}

Outputs run_model(const Pars &pars, int proj_years, std::vector<int> save_steps) {
  auto state_curr = std::make_unique<StateOwned>();
  auto state_next = std::make_unique<StateOwned>();
  set_initial_state(*state_curr, pars);
  Ws ws(pars.base.options);
  check_save_steps(save_steps, proj_years);
  Outputs outputs = make_outputs(std::move(save_steps));

  save_outputs(outputs, *state_curr, 0);
  for (int t = 1; t < proj_years; ++t) {
    project_year(t, pars, *state_curr, *state_next, ws);
    save_outputs(outputs, *state_next, t);
    copy_state(*state_curr, *state_next);
    zero_state(*state_next);
  }
  return outputs;
}

void project_single_year(int time_step, const Pars &pars, const StateView &state_curr,
                         StateView &state_next) {
  Ws ws(pars.base.options);
  project_year(time_step, pars, state_curr, state_next, ws);
}

}  // namespace kestova
