#pragma once

#include <algorithm>

#include <unsupported/Eigen/CXX11/Tensor>

#include "dimensions.hpp"
#include "fixed_array.hpp"
#include "options.hpp"

namespace kestova {

template <typename real_type, int... Dims>
using FixedArray = OwnedArray<real_type, Eigen::Sizes<Dims...>>;

// Fixed-shape scratch arrays of one projected year: (name, extents...).
#define KESTOVA_WORKSPACE_ARRAYS(X)                                    \
  /* general and HIV demography */                                     \
  X(migration_rate, pAG, NS)                    \
  X(hiv_net_migration, pAG, NS)                 \
  X(p_hiv_pop_coarse_ages, hAG, NS)             \
  X(hiv_age_up_prob, hAG, NS)                   \
  /* adult incidence, progression, mortality and treatment */          \
  X(hiv_negative_pop, pAG)                      \
  X(p_infections_ts, pAG, NS)                   \
  X(rate_sex, NS)                               \
  X(hiv_negative_incidence_pop, NS)             \
  X(hiv_deaths_age_sex, hAG, NS)                \
  X(grad, hCD4, hAG, NS)                        \
  /* child model; the child-age arrays hold ages 0..14 only */         \
  X(hc_entering_adult_hiv, hc1CD4, NS)          \
  X(hc_entering_adult_art, hART, hc1CD4, NS)    \
  X(hc_post_mortality, hc1CD4, hcTIMING, hcAG, NS) \
  X(hc_grad, hc1CD4, hcTIMING, hcAG, NS)        \
  X(hc_eligible, hc1CD4, hcTIMING, hcAG, NS)    \
  X(hc_art_need_coarse, hcAG_COARSE)            \
  X(hc_art_elig_coarse, hcAG_COARSE)            \
  X(hc_art_coarse, hcAG_COARSE)                 \
  X(hc_art_prev_target, hcAG_COARSE)            \
  X(hc_art_target, hcAG_COARSE)                 \
  X(hc_art_init_frac, hcAG_COARSE)              \
  X(hc_art_need_weighted, hcAG_COARSE)          \
  X(hc_art_init_scale, hcAG_COARSE)             \
  X(hc_art_deaths_coarse, hcAG_COARSE)          \
  X(pmtct_coverage, 7)                          \
  X(bf_transmission, 4)

// Scalar scratch of one projected year: (name, type).
#define KESTOVA_WORKSPACE_SCALARS(X)      \
  X(cd4_mort_scale, real_type)            \
  X(art_pop_cd4_sum, real_type)           \
  X(hiv_deaths_cd4, real_type)            \
  X(art_elig_cd4_start, int)              \
  X(art_deaths_cd4, real_type)            \
  X(art_curr, real_type)                  \
  X(art_elig_total, real_type)            \
  X(art_elig_mort_weighted, real_type)    \
  X(art_elig_cd4_raw, int)                \
  X(art_target, real_type)                \
  X(art_coverage_interp, real_type)       \
  X(art_coverage_curr, real_type)         \
  X(art_initiations_total, real_type)     \
  X(art_initiations_cd4, real_type)       \
  X(rr_weighted_hiv_negative, real_type)  \
  X(asfr_sum, real_type)                  \
  X(hiv_women_next, real_type)            \
  X(hiv_women_curr, real_type)            \
  X(frr_weighted, real_type)              \
  X(hiv_prev_age, real_type)              \
  X(hiv_births_age, real_type)            \
  X(hiv_births_sum, real_type)            \
  X(pmtct_sum, real_type)                 \
  X(pmtct_denominator, real_type)         \
  X(maternal_hiv_women, real_type)        \
  X(maternal_cd4_lt200, real_type)        \
  X(maternal_cd4_200_350, real_type)      \
  X(maternal_cd4_gte350, real_type)       \
  X(perinatal_transmission, real_type)    \
  X(bf_untreated_share, real_type)        \
  X(bf_regimen_share, real_type)

// Number of columns of the eligibility matrix: one per adult age group that may
// start treatment (hIDX_15PLUS..65), the only columns treatment reads or writes.
// A smaller hAG_15plus can then never cause a write outside the matrix, and a
// larger one no unused storage.
template <typename real_type>
int art_elig_15plus_columns(const Options<real_type> &options) {
  return std::max(hAG - options.hIDX_15PLUS, 0);
}

// Scratch of one projected year, shared by its steps.
template <typename real_type>
struct Workspace {
#define KESTOVA_DECLARE_ARRAY(name, ...) FixedArray<real_type, __VA_ARGS__> name;
#define KESTOVA_DECLARE_SCALAR(name, type) type name;
  KESTOVA_WORKSPACE_ARRAYS(KESTOVA_DECLARE_ARRAY)
  KESTOVA_WORKSPACE_SCALARS(KESTOVA_DECLARE_SCALAR)
#undef KESTOVA_DECLARE_ARRAY
#undef KESTOVA_DECLARE_SCALAR
  // Untreated eligible adults of one sex by CD4 stage and 15+ age group.
  Eigen::Tensor<real_type, 2> art_elig_15plus;

  explicit Workspace(const Options<real_type> &options)
      : art_elig_15plus(hCD4, art_elig_15plus_columns(options)) {
    reset();
  }

  // Every member 0, except cd4_mort_scale, which is 1.
  void reset() {
#define KESTOVA_RESET_ARRAY(name, ...) name.setZero();
#define KESTOVA_RESET_SCALAR(name, type) name = type(0);
    KESTOVA_WORKSPACE_ARRAYS(KESTOVA_RESET_ARRAY)
    KESTOVA_WORKSPACE_SCALARS(KESTOVA_RESET_SCALAR)
#undef KESTOVA_RESET_ARRAY
#undef KESTOVA_RESET_SCALAR
    art_elig_15plus.setZero();
    cd4_mort_scale = real_type(1);
  }
};

}  // namespace kestova
