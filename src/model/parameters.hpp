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

template <typename real_type>
struct Demography {
  TensorMapX<real_type, 2> base_pop;
  TensorMapX<real_type, 3> survival_probability;
  TensorMapX<real_type, 3> net_migration;
  TensorMapX<real_type, 2> age_specific_fertility_rate;
  TensorMapX<real_type, 2> births_sex_prop;
};

template <typename real_type>
struct Incidence {
  TensorMapX<real_type, 1> total_rate;
  TensorMapX<real_type, 3> relative_risk_age;
  TensorMapX<real_type, 1> relative_risk_sex;
};

template <typename real_type>
struct NaturalHistory {
  TensorMapX<real_type, 3> cd4_mortality;
  TensorMapX<real_type, 3> cd4_progression;
  TensorMapX<real_type, 3> cd4_initial_distribution;
  int scale_cd4_mortality;
};

template <typename real_type>
struct Art {
  TensorX<int, 1> idx_hm_elig;
  TensorMapX<real_type, 4> mortality;
  TensorMapX<real_type, 2> mortaility_time_rate_ratio;
  TensorMapX<real_type, 1> dropout;
  TensorMapX<real_type, 2> adults_on_art;
  TensorMapX<int, 2> adults_on_art_is_percent;
  TensorX<real_type, 1> h_art_stage_dur;
  real_type initiation_mortality_weight;
};

template <typename real_type>
struct Children {
  TensorMapX<real_type, 1> hc_nosocomial;
  TensorMapX<real_type, 1> hc1_cd4_dist;
  TensorMapX<real_type, 2> hc_cd4_transition;
  TensorMapX<real_type, 3> hc1_cd4_mort;
  TensorMapX<real_type, 3> hc2_cd4_mort;
  TensorMapX<real_type, 1> hc1_cd4_prog;
  TensorMapX<real_type, 1> hc2_cd4_prog;
  real_type ctx_effect;
  TensorMapX<real_type, 1> ctx_val;
  TensorMapX<int, 1> hc_art_elig_age;
  TensorX<real_type, 2> hc_art_elig_cd4;
  TensorMapX<real_type, 3> hc_art_mort_rr;
  TensorMapX<real_type, 3> hc1_art_mort;
  TensorMapX<real_type, 3> hc2_art_mort;
  TensorMapX<int, 1> hc_art_isperc;
  TensorMapX<real_type, 2> hc_art_val;
  TensorMapX<real_type, 2> hc_art_init_dist;
  TensorMapX<real_type, 2> adult_cd4_dist;
  TensorMapX<real_type, 1> fert_mult_by_age;
  TensorMapX<real_type, 1> fert_mult_off_art;
  TensorMapX<real_type, 1> fert_mult_on_art;
  TensorMapX<real_type, 1> total_fertility_rate;
  real_type local_adj_factor;
  TensorMapX<real_type, 2> PMTCT;
  TensorMapX<real_type, 2> vertical_transmission_rate;
  TensorMapX<real_type, 3> PMTCT_transmission_rate;
  TensorMapX<real_type, 2> PMTCT_dropout;
  TensorMapX<int, 1> PMTCT_input_is_percent;
  TensorMapX<real_type, 2> breastfeeding_duration_art;
  TensorMapX<real_type, 2> breastfeeding_duration_no_art;
  TensorMapX<real_type, 1> mat_hiv_births;
  TensorMapX<int, 1> mat_prev_input;
  TensorMapX<real_type, 1> prop_lt200;
  TensorMapX<real_type, 1> prop_gte350;
  TensorMapX<real_type, 1> incrate;
  TensorMapX<int, 1> ctx_val_is_percent;
  TensorMapX<int, 1> hc_art_is_age_spec;
  TensorMapX<real_type, 1> hc_age_coarse;
};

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
