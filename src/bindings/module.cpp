// The Python module `kestova`: thirteen classes and four functions.
#include <pybind11/eigen/tensor.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../driver/run_model.hpp"
#include "../model/model_types.hpp"
#include "../model/validation.hpp"
#include "result_buffers.hpp"

namespace py = pybind11;
using namespace kestova;

namespace {

// Defines the constructor of a class made of other bound objects; every argument
// listed (1-based) is kept alive for as long as the new object lives, and with it
// the arrays that argument keeps alive.
template <typename Class, typename Init, std::size_t... Args>
void def_init_keeping(Class &cls, Init &&init, std::index_sequence<Args...>) {
  cls.def(std::forward<Init>(init), py::keep_alive<1, Args + 1>()...);
}

template <typename T>
struct is_view : std::false_type {};
template <typename Plain, int Options, template <class> class MakePointer>
struct is_view<Eigen::TensorMap<Plain, Options, MakePointer>> : std::true_type {};

// The 1-based positions of the views among the arguments Fields.
template <typename... Fields>
constexpr auto view_positions() {
  constexpr bool views[] = {is_view<Fields>::value...};
  constexpr std::size_t count = (std::size_t{is_view<Fields>::value} + ...);
  std::array<std::size_t, count> positions{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < sizeof...(Fields); ++i) {
    if (views[i]) positions[k++] = i + 1;
  }
  return positions;
}

// Defines the constructor taking the members in order; every view argument is
// kept alive for as long as the new object lives, so no view can outlive the
// array it reads. With `names`, the arguments can be given by keyword.
template <typename... Fields, typename Class, std::size_t... K, std::size_t... V>
void def_init_keeping_views(Class &cls, const char *const *names, std::index_sequence<K...>,
                            std::index_sequence<V...>) {
  static constexpr auto positions = view_positions<Fields...>();
  if (names) {
    cls.def(py::init<Fields...>(), py::arg(names[K])...,
            py::keep_alive<1, positions[V] + 1>()...);
  } else {
    cls.def(py::init<Fields...>(), py::keep_alive<1, positions[V] + 1>()...);
  }
}

// Binds a class whose members are the fields named: its constructor and a
// read-only property per field.
template <typename Class, typename... Fields>
void bind_fields(py::class_<Class> &cls, std::initializer_list<const char *> names,
                 bool by_keyword, Fields Class::*...members) {
  const char *const *name = names.begin();
  def_init_keeping_views<Fields...>(cls, by_keyword ? name : nullptr,
                                    std::index_sequence_for<Fields...>{},
                                    std::make_index_sequence<view_positions<Fields...>().size()>{});
  (cls.def_readonly(*name++, members), ...);
}

// From a row of a field list: its name, and its member of `Fields`.
#define KESTOVA_FIELD_NAME(name, ...) #name,
#define KESTOVA_FIELD_MEMBER(name, ...) , &Fields::name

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

// Runs the projection with `run` (given the outputs to write) and returns its saved
// steps as new NumPy arrays that own their data. The run writes straight into the
// arrays' buffers, every column.
template <typename Run>
py::dict export_run(int proj_years, std::vector<int> save_steps, Run &&run) {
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
  run(outputs);
  py::dict result;
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    result[py::str(state_field_layout()[k].name)] = std::move(arrays[k]);
  }
  return result;
}

py::dict run_and_export(const Pars &params, int proj_years, std::vector<int> save_steps) {
  return export_run(proj_years, std::move(save_steps),
                    [&](Outputs &outputs) { run_model(params, proj_years, outputs); });
}

// The run driven by transmission: run_and_export's arrays, and under "total_rate"
// the rate of every year that the run used ([proj_years]; 0 at step 0).
py::dict run_transmission_and_export(const Pars &params, const TransmissionInputs &tr,
                                     int proj_years, std::vector<int> save_steps) {
  py::array_t<double> total_rate;
  py::dict result = export_run(proj_years, std::move(save_steps), [&](Outputs &outputs) {
    total_rate = py::array_t<double>(static_cast<py::ssize_t>(std::max(proj_years, 1)));
    run_model_transmission(params, tr, proj_years, outputs, total_rate.mutable_data());
  });
  if (proj_years < 1) total_rate = py::array_t<double>(0);
  result["total_rate"] = std::move(total_rate);
  return result;
}

}  // namespace

PYBIND11_MODULE(kestova, m) {
  import_numpy_api();
  m.doc() = "pybind11 kestova plugin";

  // The input groups, constructed from their inputs by position only.
#define KESTOVA_BIND_GROUP(cls, list, member)                                         \
  {                                                                                   \
    using Fields = cls<double>;                                                       \
    py::class_<Fields> group(m, #cls);                                                \
    bind_fields(group, {list(KESTOVA_FIELD_NAME)}, false list(KESTOVA_FIELD_MEMBER)); \
  }
  KESTOVA_INPUT_GROUPS(KESTOVA_BIND_GROUP)
#undef KESTOVA_BIND_GROUP

  using Dem = Demography<double>;
  using Inc = Incidence<double>;
  using NH = NaturalHistory<double>;
  using ArtT = Art<double>;
  using Ch = Children<double>;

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

  // The state's fields, which can also be given by keyword.
  using BaseS = BaseModelState<ChildModel, double, false>;
  using ChildS = ChildModelState<ChildModel, double, false>;
  {
    using Fields = BaseS;
    py::class_<BaseS> base_state(m, "BaseModelState");
    bind_fields(base_state, {KESTOVA_BASE_STATE_FIELDS(KESTOVA_FIELD_NAME)},
                true KESTOVA_BASE_STATE_FIELDS(KESTOVA_FIELD_MEMBER));
  }
  {
    using Fields = ChildS;
    py::class_<ChildS> child_state(m, "ChildModelState");
    bind_fields(child_state, {KESTOVA_CHILD_STATE_FIELDS(KESTOVA_FIELD_NAME)},
                true KESTOVA_CHILD_STATE_FIELDS(KESTOVA_FIELD_MEMBER));
  }
#undef KESTOVA_FIELD_NAME
#undef KESTOVA_FIELD_MEMBER

  py::class_<StateView> state(m, "State");
  def_init_keeping(state, py::init<BaseS, ChildS>(), std::index_sequence<1, 2>{});
  state.def_readonly("base", &StateView::base).def_readonly("children", &StateView::children);

  // The inputs of incidence driven by transmission, owned (converted from
  // whatever the caller passes); by keyword too.
  using Tr = TransmissionInputs;
  py::class_<Tr>(m, "Transmission")
      .def(py::init<TensorX<double, 1>, TensorX<double, 1>, double, int, double>(),
           py::arg("rate"), py::arg("infectiousness"), py::arg("art_infectiousness"),
           py::arg("seed_step"), py::arg("seed_rate"))
      .def_readonly("rate", &Tr::rate)
      .def_readonly("infectiousness", &Tr::infectiousness)
      .def_readonly("art_infectiousness", &Tr::art_infectiousness)
      .def_readonly("seed_step", &Tr::seed_step)
      .def_readonly("seed_rate", &Tr::seed_rate);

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

  m.def(
      "run_model_transmission_cpp",
      [](const Pars &params, const Tr &transmission, int proj_years, std::vector<int> save_steps) {
        check_parameters_for_run(params, proj_years);
        check_transmission(transmission, proj_years);
        return run_transmission_and_export(params, transmission, proj_years,
                                           std::move(save_steps));
      },
      py::arg("params"), py::arg("transmission"), py::arg("proj_years"), py::arg("save_steps"),
      "Run a simulation model with incidence driven by transmission");
}
