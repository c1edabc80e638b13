// The Python module `kestova`: twelve classes and three functions.
#include <pybind11/eigen/tensor.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "../driver/run_model.hpp"
#include "../model/model_types.hpp"
#include "../model/validation.hpp"
#include "result_buffers.hpp"

namespace py = pybind11;
using namespace kestova;

namespace {

// Defines the constructor; every argument listed (1-based) is kept alive for as
// long as the new object lives, so no view can outlive the array it reads.
template <typename Class, typename Init, std::size_t... Args>
void def_init_keeping(Class &cls, Init &&init, std::index_sequence<Args...>) {
  cls.def(std::forward<Init>(init), py::keep_alive<1, Args + 1>()...);
}

template <typename Class, typename Init, typename... Names, std::size_t... Args>
void def_named_init_keeping(Class &cls, Init &&init, std::index_sequence<Args...>,
                            Names &&...names) {
  cls.def(std::forward<Init>(init), std::forward<Names>(names)...,
          py::keep_alive<1, Args + 1>()...);
}

template <typename T, int N>
using Map = TensorMapX<T, N>;

template <typename Sizes>
using FixedMap = Eigen::TensorMap<Eigen::TensorFixedSize<double, Sizes>>;

// A year projected onto memory it is reading gives a wrong result: refuse
// states whose arrays overlap.
void check_distinct_states(const StateView &state_curr, const StateView &state_next) {
  struct Range {
    const char *name;
    const double *begin;
    const double *end;
  };
  std::vector<Range> curr;
  for_each_state_field(state_curr, [&](const char *name, const auto &field) {
    curr.push_back({name, field.data(), field.data() + field.size()});
  });
  for_each_state_field(state_next, [&](const char *name, const auto &field) {
    const double *begin = field.data();
    const double *end = begin + field.size();
    for (const auto &r : curr) {
      if (begin < r.end && r.begin < end) {
        throw py::value_error(std::string("state_next.") + name +
                              " shares memory with state_curr." + r.name +
                              "; pass two states on separate arrays");
      }
    }
  });
}

// Runs the projection and returns its saved steps as new NumPy arrays that own
// their data. The run writes straight into the arrays' buffers, every column.
py::dict run_and_export(const Pars &params, int proj_years, std::vector<int> save_steps) {
  check_save_steps(save_steps, proj_years);
  const auto n = static_cast<py::ssize_t>(save_steps.size());
  Outputs outputs{std::move(save_steps), {}};
  std::vector<py::array_t<double, py::array::f_style>> arrays;
  {
    const ResultBufferScope pooled;
    for (const auto &field : state_field_layout()) {
      std::vector<py::ssize_t> shape;
      if (field.size != 1) shape.assign(field.shape.begin(), field.shape.end());
      shape.push_back(n);
      arrays.emplace_back(shape);
      outputs.field_data.push_back(arrays.back().mutable_data());
    }
  }
  run_model(params, proj_years, outputs);
  py::dict result;
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    result[py::str(state_field_layout()[k].name)] = std::move(arrays[k]);
  }
  return result;
}

}  // namespace

PYBIND11_MODULE(kestova, m) {
  import_numpy_api();
  m.doc() = "pybind11 kestova plugin";

  using Dem = Demography<double>;
  py::class_<Dem> demography(m, "Demography");
  def_init_keeping(demography,
                   py::init<Map<double, 2>, Map<double, 3>, Map<double, 3>, Map<double, 2>,
                            Map<double, 2>>(),
                   std::index_sequence<1, 2, 3, 4, 5>{});
  demography.def_readonly("base_pop", &Dem::base_pop)
      .def_readonly("survival_probability", &Dem::survival_probability)
      .def_readonly("net_migration", &Dem::net_migration)
      .def_readonly("age_specific_fertility_rate", &Dem::age_specific_fertility_rate)
      .def_readonly("births_sex_prop", &Dem::births_sex_prop);

  using Inc = Incidence<double>;
  py::class_<Inc> incidence(m, "Incidence");
  def_init_keeping(incidence, py::init<Map<double, 1>, Map<double, 3>, Map<double, 1>>(),
                   std::index_sequence<1, 2, 3>{});
  incidence.def_readonly("total_rate", &Inc::total_rate)
      .def_readonly("relative_risk_age", &Inc::relative_risk_age)
      .def_readonly("relative_risk_sex", &Inc::relative_risk_sex);

  using NH = NaturalHistory<double>;
  py::class_<NH> natural_history(m, "NaturalHistory");
  def_init_keeping(natural_history,
                   py::init<Map<double, 3>, Map<double, 3>, Map<double, 3>, int>(),
                   std::index_sequence<1, 2, 3>{});
  natural_history.def_readonly("cd4_mortality", &NH::cd4_mortality)
      .def_readonly("cd4_progression", &NH::cd4_progression)
      .def_readonly("cd4_initial_distribution", &NH::cd4_initial_distribution)
      .def_readonly("scale_cd4_mortality", &NH::scale_cd4_mortality);

  using ArtT = Art<double>;
  py::class_<ArtT> art(m, "Art");
  def_init_keeping(art,
                   py::init<TensorX<int, 1>, Map<double, 4>, Map<double, 2>, Map<double, 1>,
                            Map<double, 2>, Map<int, 2>, TensorX<double, 1>, double>(),
                   std::index_sequence<2, 3, 4, 5, 6>{});
  art.def_readonly("idx_hm_elig", &ArtT::idx_hm_elig)
      .def_readonly("mortality", &ArtT::mortality)
      .def_readonly("mortaility_time_rate_ratio", &ArtT::mortaility_time_rate_ratio)
      .def_readonly("dropout", &ArtT::dropout)
      .def_readonly("adults_on_art", &ArtT::adults_on_art)
      .def_readonly("adults_on_art_is_percent", &ArtT::adults_on_art_is_percent)
      .def_readonly("h_art_stage_dur", &ArtT::h_art_stage_dur)
      .def_readonly("initiation_mortality_weight", &ArtT::initiation_mortality_weight);

  using Ch = Children<double>;
  py::class_<Ch> children(m, "Children");
  def_init_keeping(
      children,
      py::init<Map<double, 1>, Map<double, 1>, Map<double, 2>, Map<double, 3>, Map<double, 3>,
               Map<double, 1>, Map<double, 1>, double, Map<double, 1>, Map<int, 1>,
               TensorX<double, 2>, Map<double, 3>, Map<double, 3>, Map<double, 3>, Map<int, 1>,
               Map<double, 2>, Map<double, 2>, Map<double, 2>, Map<double, 1>, Map<double, 1>,
               Map<double, 1>, Map<double, 1>, double, Map<double, 2>, Map<double, 2>,
               Map<double, 3>, Map<double, 2>, Map<int, 1>, Map<double, 2>, Map<double, 2>,
               Map<double, 1>, Map<int, 1>, Map<double, 1>, Map<double, 1>, Map<double, 1>,
               Map<int, 1>, Map<int, 1>, Map<double, 1>>(),
      // every argument but ctx_effect (8), hc_art_elig_cd4 (11) and local_adj_factor (23)
      std::index_sequence<1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                          22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38>{});
  children.def_readonly("hc_nosocomial", &Ch::hc_nosocomial)
      .def_readonly("hc1_cd4_dist", &Ch::hc1_cd4_dist)
      .def_readonly("hc_cd4_transition", &Ch::hc_cd4_transition)
      .def_readonly("hc1_cd4_mort", &Ch::hc1_cd4_mort)
      .def_readonly("hc2_cd4_mort", &Ch::hc2_cd4_mort)
      .def_readonly("hc1_cd4_prog", &Ch::hc1_cd4_prog)
      .def_readonly("hc2_cd4_prog", &Ch::hc2_cd4_prog)
      .def_readonly("ctx_effect", &Ch::ctx_effect)
      .def_readonly("ctx_val", &Ch::ctx_val)
      .def_readonly("hc_art_elig_age", &Ch::hc_art_elig_age)
      .def_readonly("hc_art_elig_cd4", &Ch::hc_art_elig_cd4)
      .def_readonly("hc_art_mort_rr", &Ch::hc_art_mort_rr)
      .def_readonly("hc1_art_mort", &Ch::hc1_art_mort)
      .def_readonly("hc2_art_mort", &Ch::hc2_art_mort)
      .def_readonly("hc_art_isperc", &Ch::hc_art_isperc)
      .def_readonly("hc_art_val", &Ch::hc_art_val)
      .def_readonly("hc_art_init_dist", &Ch::hc_art_init_dist)
      .def_readonly("adult_cd4_dist", &Ch::adult_cd4_dist)
      .def_readonly("fert_mult_by_age", &Ch::fert_mult_by_age)
      .def_readonly("fert_mult_off_art", &Ch::fert_mult_off_art)
      .def_readonly("fert_mult_on_art", &Ch::fert_mult_on_art)
      .def_readonly("total_fertility_rate", &Ch::total_fertility_rate)
      .def_readonly("local_adj_factor", &Ch::local_adj_factor)
      .def_readonly("PMTCT", &Ch::PMTCT)
      .def_readonly("vertical_transmission_rate", &Ch::vertical_transmission_rate)
      .def_readonly("PMTCT_transmission_rate", &Ch::PMTCT_transmission_rate)
      .def_readonly("PMTCT_dropout", &Ch::PMTCT_dropout)
      .def_readonly("PMTCT_input_is_percent", &Ch::PMTCT_input_is_percent)
      .def_readonly("breastfeeding_duration_art", &Ch::breastfeeding_duration_art)
      .def_readonly("breastfeeding_duration_no_art", &Ch::breastfeeding_duration_no_art)
      .def_readonly("mat_hiv_births", &Ch::mat_hiv_births)
      .def_readonly("mat_prev_input", &Ch::mat_prev_input)
      .def_readonly("prop_lt200", &Ch::prop_lt200)
      .def_readonly("prop_gte350", &Ch::prop_gte350)
      .def_readonly("incrate", &Ch::incrate)
      .def_readonly("ctx_val_is_percent", &Ch::ctx_val_is_percent)
      .def_readonly("hc_art_is_age_spec", &Ch::hc_art_is_age_spec)
      .def_readonly("hc_age_coarse", &Ch::hc_age_coarse);

  using Opt = Options<double>;
  py::class_<Opt>(m, "Options")
      .def(py::init<int, int, int>())
      .def_readonly("hts_per_year", &Opt::hts_per_year)
      .def_readonly("dt", &Opt::dt)
      .def_readonly("p_idx_fertility_first", &Opt::p_idx_fertility_first)
      .def_readonly("p_fertility_age_groups", &Opt::p_fertility_age_groups)
      .def_readonly("p_idx_hiv_first_adult", &Opt::p_idx_hiv_first_adult)
      .def_readonly("adult_incidence_first_age_group", &Opt::adult_incidence_first_age_group)
      .def_readonly("pAG_INCIDPOP", &Opt::pAG_INCIDPOP)
      .def_readonly("ts_art_start", &Opt::ts_art_start)
      .def_readonly("hAG_15plus", &Opt::hAG_15plus)
      .def_readonly("hIDX_15PLUS", &Opt::hIDX_15PLUS);

  using BaseP = BaseModelParameters<double>;
  py::class_<BaseP> base_parameters(m, "BaseModelParameters");
  def_init_keeping(base_parameters, py::init<Opt, Dem, Inc, NH, ArtT>(),
                   std::index_sequence<1, 2, 3, 4, 5>{});
  base_parameters.def_readonly("options", &BaseP::options)
      .def_readonly("demography", &BaseP::demography)
      .def_readonly("incidence", &BaseP::incidence)
      .def_readonly("natural_history", &BaseP::natural_history)
      .def_readonly("art", &BaseP::art);

  using ChildP = ChildModelParameters<ChildModel, double>;
  py::class_<ChildP> child_parameters(m, "ChildModelParameters");
  def_init_keeping(child_parameters, py::init<Ch>(), std::index_sequence<1>{});
  child_parameters.def_readonly("children", &ChildP::children);

  py::class_<Pars> parameters(m, "Parameters");
  def_init_keeping(parameters, py::init<BaseP, ChildP>(), std::index_sequence<1, 2>{});
  parameters.def_readonly("base", &Pars::base).def_readonly("children", &Pars::children);

  using BaseS = BaseModelState<ChildModel, double, false>;
  py::class_<BaseS> base_state(m, "BaseModelState");
  def_named_init_keeping(
      base_state,
      py::init<FixedMap<SizesPop>, FixedMap<SizesOne>, FixedMap<SizesPop>, FixedMap<SizesPop>,
               FixedMap<SizesPop>, FixedMap<SizesHiv>, FixedMap<SizesArt>, FixedMap<SizesHiv>,
               FixedMap<SizesPop>, FixedMap<SizesArt>, FixedMap<SizesHiv>, FixedMap<SizesPop>>(),
      std::index_sequence<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12>{}, py::arg("p_total_pop"),
      py::arg("births"), py::arg("p_total_pop_natural_deaths"), py::arg("p_hiv_pop"),
      py::arg("p_hiv_pop_natural_deaths"), py::arg("h_hiv_adult"), py::arg("h_art_adult"),
      py::arg("h_hiv_deaths_no_art"), py::arg("p_infections"), py::arg("h_hiv_deaths_art"),
      py::arg("h_art_initiation"), py::arg("p_hiv_deaths"));
#define KESTOVA_BIND_FIELD(name, sizes) base_state.def_readonly(#name, &BaseS::name);
  KESTOVA_BASE_STATE_FIELDS(KESTOVA_BIND_FIELD)
#undef KESTOVA_BIND_FIELD

  using ChildS = ChildModelState<ChildModel, double, false>;
  py::class_<ChildS> child_state(m, "ChildModelState");
  def_named_init_keeping(
      child_state,
      py::init<FixedMap<SizesHc1Hiv>, FixedMap<SizesHc2Hiv>, FixedMap<SizesHc1Art>,
               FixedMap<SizesHc2Art>, FixedMap<SizesHc1Hiv>, FixedMap<SizesHc2Hiv>,
               FixedMap<SizesHc1Art>, FixedMap<SizesHc2Art>, FixedMap<SizesOne>,
               FixedMap<SizesCoarse>, FixedMap<SizesCoarse>, FixedMap<SizesNeed>,
               FixedMap<SizesOne>, FixedMap<SizesOne>>(),
      std::index_sequence<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14>{},
      py::arg("hc1_hiv_pop"), py::arg("hc2_hiv_pop"), py::arg("hc1_art_pop"),
      py::arg("hc2_art_pop"), py::arg("hc1_noart_aids_deaths"), py::arg("hc2_noart_aids_deaths"),
      py::arg("hc1_art_aids_deaths"), py::arg("hc2_art_aids_deaths"), py::arg("hiv_births"),
      py::arg("hc_art_total"), py::arg("hc_art_init"), py::arg("hc_art_need_init"),
      py::arg("ctx_need"), py::arg("ctx_mean"));
#define KESTOVA_BIND_FIELD(name, sizes) child_state.def_readonly(#name, &ChildS::name);
  KESTOVA_CHILD_STATE_FIELDS(KESTOVA_BIND_FIELD)
#undef KESTOVA_BIND_FIELD

  py::class_<StateView> state(m, "State");
  def_init_keeping(state, py::init<BaseS, ChildS>(), std::index_sequence<1, 2>{});
  state.def_readonly("base", &StateView::base).def_readonly("children", &StateView::children);

  m.def(
      "project_single_year_cpp",
      [](int time_step, const Pars &pars, const StateView &state_curr, StateView &state_next) {
        check_parameters_for_year(pars, time_step);
        check_distinct_states(state_curr, state_next);
        project_single_year(time_step, pars, state_curr, state_next);
      },
      py::arg("time_step"), py::arg("pars"), py::arg("state_curr"), py::arg("state_next"),
      "Project a single year of the model");

  m.def(
      "set_initial_state_cpp",
      [](StateView &state, const Pars &pars) {
        check_base_pop(pars);
        set_initial_state(state, pars);
      },
      py::arg("state"), py::arg("pars"), "Set initial state from the parameters");

  m.def(
      "run_model_cpp",
      [](const Pars &params, int proj_years, std::vector<int> save_steps) {
        check_parameters_for_run(params, proj_years);
        return run_and_export(params, proj_years, std::move(save_steps));
      },
      py::arg("params"), py::arg("proj_years"), py::arg("save_steps"),
      "Run a simulation model over a specified number of time steps");
}
