#include "run_model.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "project_year.hpp"

namespace kestova {

const std::vector<FieldLayout> &state_field_layout() {
  static const std::vector<FieldLayout> layout = [] {
    std::vector<FieldLayout> fields;
    auto add = [&](const char *name, auto sizes) {
      using Sizes = decltype(sizes);
      FieldLayout field{name, {}, static_cast<std::ptrdiff_t>(Sizes::total_size)};
      for (std::size_t i = 0; i < Sizes::count; ++i) field.shape.push_back(sizes[i]);
      fields.push_back(std::move(field));
    };
#define KESTOVA_ADD_FIELD(name, sizes) add(#name, sizes());
    KESTOVA_BASE_STATE_FIELDS(KESTOVA_ADD_FIELD)
    KESTOVA_CHILD_STATE_FIELDS(KESTOVA_ADD_FIELD)
#undef KESTOVA_ADD_FIELD
    return fields;
  }();
  return layout;
}

template <typename StateT>
void save_outputs(const Outputs &outputs, const StateT &state, int step, const Pars *pars,
                  const Ws *ws) {
  for (std::size_t i = 0; i < outputs.save_steps.size(); ++i) {
    if (outputs.save_steps[i] != step) continue;
    std::size_t k = 0;
    AdultCellArrays adult{};
    for_each_state_field(state, [&](const char *name, const auto &field) {
      const auto size = static_cast<std::size_t>(field.size());
      double *column = outputs.field_data[k++] + i * size;
      if (ws != nullptr) {
        // The workspace's lanes hold these; they are written straight into the column.
        const std::string_view n(name);
        double **adult_field = n == "h_hiv_adult"           ? &adult.hiv
                               : n == "h_art_adult"         ? &adult.art
                               : n == "h_hiv_deaths_no_art" ? &adult.deaths_no_art
                               : n == "h_hiv_deaths_art"    ? &adult.deaths_art
                               : n == "h_art_initiation"    ? &adult.initiation
                                                            : nullptr;
        if (adult_field != nullptr) {
          *adult_field = column;
          return;
        }
      }
      std::copy(field.data(), field.data() + size, column);
    });
    if (ws != nullptr) write_adult_cells(step, *pars, *ws, false, adult);
  }
}

template void save_outputs<StateOwned>(const Outputs &, const StateOwned &, int, const Pars *,
                                       const Ws *);
template void save_outputs<StateView>(const Outputs &, const StateView &, int, const Pars *,
                                      const Ws *);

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
    // The last step run is proj_years - 1: a step equal to proj_years would never be filled.
    if (step == proj_years && proj_years >= 1) {
      throw std::runtime_error(
          "Output step must be less than the number of time steps run which is '" +
          std::to_string(proj_years) + "', got step '" + std::to_string(step) + "'.\n");
    }
  }
}

namespace {

// Clears the cells of a run's next state that a projected year adds to; every
// other cell is set by the year before it is read, or never written (and so
// still zero). The adult cells of the year are the workspace's lanes; the
// state's adult arrays are not used by a run. With ws.child_cells_set, the child
// ageing sets the untreated and treated children of ages 1..4 and 6..14 (of those
// arrays only ages 0 and 5 are cleared), the child natural history the untreated
// deaths, the child treatment the treated deaths of stages 0 and 2 (stage 1 has
// none) and the need for treatment; before the first treatment year these stay
// zero, as nothing writes them.
void clear_added_cells(StateOwned &state) {
  auto &base = state.base;
  for (int s = 0; s < NS; ++s) base.p_hiv_pop(0, s) = 0.0;  // infected at birth and in childhood
  set_zero(base.p_infections);
  set_zero(base.p_hiv_deaths);
  // The first ages of the child bands, which the year adds to.
  auto &c = state.children;
  for (int s = 0; s < NS; ++s) {
    std::fill_n(&c.hc1_hiv_pop(0, 0, 0, s), hc1CD4 * hcTIMING, 0.0);
    std::fill_n(&c.hc2_hiv_pop(0, 0, 0, s), hc2CD4 * hcTIMING, 0.0);
    std::fill_n(&c.hc1_art_pop(0, 0, 0, s), hART * hc1CD4, 0.0);
    std::fill_n(&c.hc2_art_pop(0, 0, 0, s), hART * hc2CD4, 0.0);
  }
}

}  // namespace

void run_model(const Pars &pars, int proj_years, const Outputs &outputs) {
  check_save_steps(outputs.save_steps, proj_years);
  auto state_curr = std::make_unique<StateOwned>();
  auto state_next = std::make_unique<StateOwned>();
  set_initial_state(*state_curr, pars);
  // The adult cells stay in the workspace's lane layout from year to year
  // (zero in the initial state) and are written into the columns of a saved step.
  Ws ws;
  ws.child_cells_set = true;

  save_outputs(outputs, *state_curr, 0);
  for (int t = 1; t < proj_years; ++t) {
    project_year(t, pars, *state_curr, *state_next, ws);
    save_outputs(outputs, *state_next, t, &pars, &ws);
    // The new year becomes the current one; the next starts from zero.
    std::swap(state_curr, state_next);
    clear_added_cells(*state_next);
    start_next_adult_year(t + 1, pars, ws);
  }
}

void run_model_transmission(const Pars &pars, const TransmissionInputs &tr, int proj_years,
                            const Outputs &outputs, double *total_rate_out) {
  check_save_steps(outputs.save_steps, proj_years);
  const Eigen::Index n = std::max(proj_years, 1);
  std::fill_n(total_rate_out, n, 0.0);
  // The parameter set of the run: pars' inputs (views on the same arrays, copies of
  // the copied ones), with total_rate viewing the run's buffer.
  const auto &base = pars.base;
  const Incidence<double> incidence{TensorMapX<double, 1>(total_rate_out, n),
                                    base.incidence.relative_risk_age,
                                    base.incidence.relative_risk_sex};
  const Pars run_pars{BaseModelParameters<double>{base.options, base.demography, incidence,
                                                  base.natural_history, base.art},
                      pars.children};

  auto state_curr = std::make_unique<StateOwned>();
  auto state_next = std::make_unique<StateOwned>();
  set_initial_state(*state_curr, run_pars);
  Ws ws;
  ws.child_cells_set = true;

  save_outputs(outputs, *state_curr, 0);
  for (int t = 1; t < proj_years; ++t) {
    // The start of year t: state_curr and the adult cells of year t - 1.
    total_rate_out[t] = transmission_total_rate(t, run_pars, tr, *state_curr, *ws.adult.curr);
    project_year(t, run_pars, *state_curr, *state_next, ws);
    save_outputs(outputs, *state_next, t, &run_pars, &ws);
    std::swap(state_curr, state_next);
    clear_added_cells(*state_next);
    start_next_adult_year(t + 1, run_pars, ws);
  }
}

void project_single_year(int time_step, const Pars &pars, const StateView &state_curr,
                         StateView &state_next) {
  Ws ws;
  load_adult_cells(state_curr, *ws.adult.curr);
  load_adult_cells(state_next, *ws.adult.next);
  project_year(time_step, pars, state_curr, state_next, ws);
  store_adult_cells(time_step, pars, ws, true, state_next);
}

}  // namespace kestova
