#pragma once

#include <unsupported/Eigen/CXX11/Tensor>

#include "dimensions.hpp"
#include "options.hpp"

namespace kestova {

// A non-owning, column-major view on caller memory of rank N.
template <typename T, int N>
using TensorMapX = Eigen::TensorMap<Eigen::Tensor<T, N>>;

// An owned, column-major array of rank N.
template <typename T, int N>
using TensorX = Eigen::Tensor<T, N>;

// How a model input is held:
//   view  - a TensorMap on the caller's array (the Python object keeps that array
//           alive for as long as it lives; the array must already be in the
//           model's layout),
//   copy  - an owned Tensor, converted from whatever the caller passes,
//   value - a scalar.
enum class InputStorage { view, copy, value };

template <InputStorage storage, typename T, int rank>
struct InputTypeOf;
template <typename T, int rank>
struct InputTypeOf<InputStorage::view, T, rank> {
  using type = TensorMapX<T, rank>;
};
template <typename T, int rank>
struct InputTypeOf<InputStorage::copy, T, rank> {
  using type = TensorX<T, rank>;
};
template <typename T>
struct InputTypeOf<InputStorage::value, T, 0> {
  using type = T;
};
template <InputStorage storage, typename T, int rank>
using InputType = typename InputTypeOf<storage, T, rank>::type;

// The model inputs of each group, in the order of the group's members and of its
// Python constructor's arguments. One row per input:
//
//   X(name, storage, element type, rank, extents read, values read)
//
// extents read (checked before a model function computes anything):
//   fixed(when, {e...})          - every extent at least e
//   timed(when, offset, {e...})  - the same, and a last, time axis holding the
//                                  columns t + offset .. t of every year t read
//   unchecked                    - a scalar, or an input no step reads
// when: every_year, adult_substep (hts_per_year > 0), adult_art (hts_per_year > 0,
//   t >= ts_art_start), child_art (t > ts_art_start) or initial_state (read only
//   when the initial state is set).
// The extents may use nfert (fertility age groups, p_fertility_age_groups),
// n_incid_rows (ages from the first incidence age group) and the offset
// art_target_offset (-2 when an adult sub-step ends before mid-year, else -1).
// values read:
//   any_values, index_values(lo, hi) (each year's entry within [lo, hi]),
//   coarse_groups (each child age's coarse group 1, 2 or 3).
// The group's member, its Python constructor argument and property, and its
// checks follow from the row; scripts/generate_stub.py then writes the stub.
#define KESTOVA_DEMOGRAPHY_INPUTS(X)                                                                   \
  X(base_pop, view, real_type, 2, fixed(initial_state, {pAG, NS}), any_values)                        \
  X(survival_probability, view, real_type, 3, timed(every_year, 0, {pAG + 1, NS}), any_values)        \
  X(net_migration, view, real_type, 3, timed(every_year, 0, {pAG, NS}), any_values)                   \
  X(age_specific_fertility_rate, view, real_type, 2, timed(every_year, 0, {nfert}), any_values)       \
  X(births_sex_prop, view, real_type, 2, timed(every_year, 0, {NS}), any_values)

#define KESTOVA_INCIDENCE_INPUTS(X)                                                                    \
  X(total_rate, view, real_type, 1, timed(every_year, 0, {}), any_values)                             \
  X(relative_risk_age, view, real_type, 3, timed(adult_substep, 0, {n_incid_rows, NS}), any_values)   \
  X(relative_risk_sex, view, real_type, 1, timed(every_year, 0, {}), any_values)

#define KESTOVA_NATURAL_HISTORY_INPUTS(X)                                                              \
  X(cd4_mortality, view, real_type, 3, fixed(adult_substep, {hCD4, hAG, NS}), any_values)             \
  X(cd4_progression, view, real_type, 3, fixed(adult_substep, {hCD4 - 1, hAG, NS}), any_values)       \
  X(cd4_initial_distribution, view, real_type, 3, fixed(adult_substep, {hCD4, hAG, NS}), any_values)  \
  X(scale_cd4_mortality, value, int, 0, unchecked, any_values)

#define KESTOVA_ART_INPUTS(X)                                                                          \
  X(idx_hm_elig, copy, int, 1, timed(every_year, 0, {}), index_values(0, hCD4))                        \
  X(mortality, view, real_type, 4, fixed(adult_art, {hART, hCD4, hAG, NS}), any_values)               \
  X(mortaility_time_rate_ratio, view, real_type, 2, timed(adult_art, 0, {hART}), any_values)          \
  X(dropout, view, real_type, 1, timed(adult_art, 0, {}), any_values)                                 \
  X(adults_on_art, view, real_type, 2, timed(adult_art, art_target_offset, {NS}), any_values)         \
  X(adults_on_art_is_percent, view, int, 2, timed(adult_art, art_target_offset, {NS}), any_values)    \
  X(h_art_stage_dur, copy, real_type, 1, fixed(adult_art, {hART - 1}), any_values)                    \
  X(initiation_mortality_weight, value, real_type, 0, unchecked, any_values)

#define KESTOVA_CHILDREN_INPUTS(X)                                                                     \
  X(hc_nosocomial, view, real_type, 1, timed(child_art, 0, {}), any_values)                           \
  X(hc1_cd4_dist, view, real_type, 1, fixed(every_year, {hc1CD4}), any_values)                        \
  X(hc_cd4_transition, view, real_type, 2, fixed(every_year, {hc2CD4, hc1CD4}), any_values)           \
  X(hc1_cd4_mort, view, real_type, 3, fixed(every_year, {hc1CD4, hcTIMING, hc1AG}), any_values)       \
  X(hc2_cd4_mort, view, real_type, 3, fixed(every_year, {hc2CD4, hcTIMING, hc2AG}), any_values)       \
  X(hc1_cd4_prog, view, real_type, 1, fixed(every_year, {hc1CD4 - 1}), any_values)                    \
  X(hc2_cd4_prog, view, real_type, 1, fixed(every_year, {hc2CD4 - 1}), any_values)                    \
  X(ctx_effect, value, real_type, 0, unchecked, any_values)                                           \
  X(ctx_val, view, real_type, 1, timed(every_year, -1, {}), any_values)                               \
  X(hc_art_elig_age, view, int, 1, timed(every_year, 0, {}), index_values(0, hcAG))                   \
  X(hc_art_elig_cd4, copy, real_type, 2, timed(every_year, 0, {hcAG}), any_values)                    \
  X(hc_art_mort_rr, view, real_type, 3, timed(child_art, 0, {hART, hcAG}), any_values)                \
  X(hc1_art_mort, view, real_type, 3, fixed(child_art, {hc1CD4, hART, hc1AG}), any_values)            \
  X(hc2_art_mort, view, real_type, 3, fixed(child_art, {hc2CD4, hART, hc2AG}), any_values)            \
  X(hc_art_isperc, view, int, 1, timed(child_art, -1, {}), any_values)                                \
  X(hc_art_val, view, real_type, 2, timed(child_art, -1, {hcAG_COARSE}), any_values)                  \
  X(hc_art_init_dist, view, real_type, 2, timed(child_art, 0, {hcAG}), any_values)                    \
  X(adult_cd4_dist, view, real_type, 2, fixed(every_year, {hCD4, hc2CD4}), any_values)                \
  X(fert_mult_by_age, view, real_type, 1, fixed(every_year, {nfert}), any_values)                     \
  X(fert_mult_off_art, view, real_type, 1, fixed(every_year, {hCD4}), any_values)                     \
  X(fert_mult_on_art, view, real_type, 1, fixed(every_year, {nfert}), any_values)                     \
  X(total_fertility_rate, view, real_type, 1, timed(every_year, 0, {}), any_values)                   \
  X(local_adj_factor, value, real_type, 0, unchecked, any_values)                                     \
  X(PMTCT, view, real_type, 2, timed(every_year, 0, {7}), any_values)                                 \
  X(vertical_transmission_rate, view, real_type, 2, fixed(every_year, {8, 2}), any_values)            \
  X(PMTCT_transmission_rate, view, real_type, 3, fixed(every_year, {5, 7, 2}), any_values)            \
  X(PMTCT_dropout, view, real_type, 2, timed(every_year, 0, {6}), any_values)                         \
  X(PMTCT_input_is_percent, view, int, 1, timed(every_year, 0, {}), any_values)                       \
  X(breastfeeding_duration_art, view, real_type, 2, timed(every_year, 0, {18}), any_values)           \
  X(breastfeeding_duration_no_art, view, real_type, 2, timed(every_year, 0, {18}), any_values)        \
  X(mat_hiv_births, view, real_type, 1, timed(every_year, 0, {}), any_values)                         \
  X(mat_prev_input, view, int, 1, timed(every_year, 0, {}), any_values)                               \
  X(prop_lt200, view, real_type, 1, timed(every_year, 0, {}), any_values)                             \
  X(prop_gte350, view, real_type, 1, timed(every_year, 0, {}), any_values)                            \
  X(incrate, view, real_type, 1, unchecked, any_values)                                               \
  X(ctx_val_is_percent, view, int, 1, timed(every_year, 0, {}), any_values)                           \
  X(hc_art_is_age_spec, view, int, 1, timed(child_art, -1, {}), any_values)                           \
  X(hc_age_coarse, view, real_type, 1, fixed(child_art, {hcAG}), coarse_groups)

// The input groups: (class, inputs, where a Parameters holds the group).
#define KESTOVA_INPUT_GROUPS(G)                                 \
  G(Demography, KESTOVA_DEMOGRAPHY_INPUTS, base.demography)     \
  G(Incidence, KESTOVA_INCIDENCE_INPUTS, base.incidence)        \
  G(NaturalHistory, KESTOVA_NATURAL_HISTORY_INPUTS, base.natural_history) \
  G(Art, KESTOVA_ART_INPUTS, base.art)                          \
  G(Children, KESTOVA_CHILDREN_INPUTS, children.children)

#define KESTOVA_DECLARE_INPUT(name, storage, type, rank, ...) \
  InputType<InputStorage::storage, type, rank> name;

template <typename real_type>
struct Demography {
  KESTOVA_DEMOGRAPHY_INPUTS(KESTOVA_DECLARE_INPUT)
};

template <typename real_type>
struct Incidence {
  KESTOVA_INCIDENCE_INPUTS(KESTOVA_DECLARE_INPUT)
};

template <typename real_type>
struct NaturalHistory {
  KESTOVA_NATURAL_HISTORY_INPUTS(KESTOVA_DECLARE_INPUT)
};

template <typename real_type>
struct Art {
  KESTOVA_ART_INPUTS(KESTOVA_DECLARE_INPUT)
};

template <typename real_type>
struct Children {
  KESTOVA_CHILDREN_INPUTS(KESTOVA_DECLARE_INPUT)
};

#undef KESTOVA_DECLARE_INPUT

template <typename real_type>
struct BaseModelParameters {
  Options<real_type> options;
  Demography<real_type> demography;
  Incidence<real_type> incidence;
  NaturalHistory<real_type> natural_history;
  Art<real_type> art;
};

template <typename ModelVariant, typename real_type>
struct ChildModelParameters {
  Children<real_type> children;
};

template <typename ModelVariant, typename real_type>
struct Parameters {
  BaseModelParameters<real_type> base;
  ChildModelParameters<ModelVariant, real_type> children;
};

}  // namespace kestova
