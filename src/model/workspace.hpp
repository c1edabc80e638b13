#pragma once

#include <limits>

#include <unsupported/Eigen/CXX11/Tensor>

#include "dimensions.hpp"
#include "fixed_array.hpp"

namespace kestova {

template <typename real_type, int... Dims>
using FixedArray = OwnedArray<real_type, Eigen::Sizes<Dims...>>;

// Fixed-shape scratch arrays of one projected year that its steps set before
// they read them (or never write, the cells outside the ages in use): (name,
// extents...).
#define KESTOVA_WORKSPACE_SET_ARRAYS(X)                                \
  /* general and HIV demography */                                     \
  X(migration_rate, pAG, NS)                    \
  X(hiv_net_migration, pAG, NS)                 \
  X(hiv_age_up_prob, hAG, NS) /* the open group 80+ stays 0 */ \
  X(hiv_change_factor, hLANES) /* relative change of the group of each adult lane */ \
  /* adult incidence, progression, mortality and treatment */          \
  X(p_infections_ts, pAG, NS)                   \
  X(rate_sex, NS)                               \
  /* child model; the child-age arrays hold ages 0..14 only */         \
  X(hc_art_elig_coarse, hcAG_COARSE)            \
  X(hc_art_target, hcAG_COARSE)                 \
  X(pmtct_coverage, 7)

// Fixed-shape scratch arrays of one projected year that its steps add to,
// cleared at the start of every year: (name, extents...).
#define KESTOVA_WORKSPACE_ADDED_ARRAYS(X)                              \
  X(p_hiv_pop_coarse_ages, hAG, NS)             \
  X(hiv_negative_incidence_pop, NS)             \
  X(hc_entering_adult_hiv, hc1CD4, NS)          \
  X(hc_entering_adult_art, hART, hc1CD4, NS)    \
  X(hc_art_need_coarse, hcAG_COARSE)            \
  X(hc_art_coarse, hcAG_COARSE)                 \
  X(hc_art_prev_target, hcAG_COARSE)            \
  X(hc_art_need_weighted, hcAG_COARSE)          \
  X(hc_art_init_scale, hcAG_COARSE)             \
  X(hc_art_deaths_coarse, hcAG_COARSE)          \
  X(bf_transmission, 4)

// Scalar scratch of one projected year: (name, type).
#define KESTOVA_WORKSPACE_SCALARS(X)      \
  X(art_elig_cd4_start, int)              \
  X(art_curr, real_type)                  \
  X(art_elig_total, real_type)            \
  X(art_elig_mort_weighted, real_type)    \
  X(art_elig_cd4_raw, int)                \
  X(art_target, real_type)                \
  X(art_coverage_interp, real_type)       \
  X(art_coverage_curr, real_type)         \
  X(art_initiations_total, real_type)     \
  X(asfr_sum, real_type)                  \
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

// Adult cells of the sub-step loop with the (age group, sex) pairs innermost:
// lane j = g + hAG * s for age group g of sex s. Every loop of a
// sub-step then runs over one contiguous stretch of lanes per CD4 stage (and
// duration stage), the same operations in the same order for every lane.
inline constexpr int hLANES = hAG * NS;

// The adult cells of one year's state in the sub-step layout: (lane, CD4 stage)
// and (lane, duration stage, CD4 stage), the cells of h_hiv_adult and
// h_art_adult. A run keeps them in this layout from year to year; the state's
// own arrays are written from them only where the state itself is read.
template <typename real_type>
struct AdultCells {
  FixedArray<real_type, hLANES, hCD4> hiv;                // h_hiv_adult
  FixedArray<real_type, hLANES, hART, hCD4> art;          // h_art_adult
};

template <typename real_type>
struct AdultLanes {
  AdultLanes() = default;
  AdultLanes(const AdultLanes &) = delete;
  AdultLanes &operator=(const AdultLanes &) = delete;

  // The adult cells of year t - 1 and of year t, the year being projected.
  AdultCells<real_type> *curr = &years[0];
  AdultCells<real_type> *next = &years[1];
  // The year's HIV deaths and treatment initiations from the sub-steps:
  // h_hiv_deaths_no_art, h_hiv_deaths_art, h_art_initiation.
  FixedArray<real_type, hLANES, hCD4> deaths_no_art;
  FixedArray<real_type, hLANES, hART, hCD4> deaths_art;
  FixedArray<real_type, hLANES, hCD4> initiation;
  // Rate of change of the untreated cells in one sub-step, and the
  // sub-step's new infections of each lane as a rate per year.
  FixedArray<real_type, hLANES, hCD4> grad;
  FixedArray<real_type, hLANES> new_infections;
  // Adults of each lane on treatment in the stages eligible this year, after the
  // sub-step's treated flows, summed over CD4 stages and then duration stages.
  FixedArray<real_type, hLANES> treated_after_flows;
  // Rates without a time axis, gathered once per parameter set when first read.
  FixedArray<real_type, hLANES, hCD4> cd4_mortality;
  FixedArray<real_type, hLANES, hCD4> cd4_progression;    // last stage 0
  FixedArray<real_type, hLANES, hCD4> cd4_initial_distribution;
  FixedArray<real_type, hLANES, hART, hCD4> art_mortality;
  bool untreated_rates_gathered = false;
  bool art_rates_gathered = false;

 private:
  AdultCells<real_type> years[2];
};

// Scratch of the adult sub-steps with treatment (art.cpp). The lane sums that the
// treatment target folds over the lanes of each sex (set by adult_substep_pass,
// read by compute_art_target): the eligible untreated adults at the start of the
// sub-step, summed over the eligible CD4 stages, and the same weighted by their
// untreated mortality. The treated mortality of the year (its rates times the
// year's rate ratio of each duration stage), set by prepare_art_year for the
// stages treated that year. By lane, the initiations of a sub-step that
// compute_art_initiations sets for the pass that finishes the sub-step.
template <typename real_type>
struct AdultSubstepSums {
  FixedArray<real_type, hLANES> eligible;
  FixedArray<real_type, hLANES> eligible_mort_weighted;
  FixedArray<real_type, hLANES, hART, hCD4> art_mortality_of_year;
  FixedArray<real_type, hLANES> start_total;   // the initiations of the lane's sex
  FixedArray<real_type, hLANES> by_number;     // their share per eligible adult
  FixedArray<real_type, hLANES> by_mortality;  // and per expected untreated death
  FixedArray<real_type, hLANES> initiating;    // 1 where the lane starts treatment, else 0
};

// Untreated child rates without a time axis in the layout of one sex's cells of
// a child band, (CD4 category, timing, band age): n_cd4 * hcTIMING * n_age cells.
// The last CD4 category has no progression (0 there); `first` and `last` are 1
// in CD4 category 0 and in the last category, 0 elsewhere.
template <typename real_type, int n_cd4, int n_age>
struct ChildBandRates {
  static constexpr int cells = n_cd4 * hcTIMING * n_age;
  FixedArray<real_type, cells> mortality;    // hc1_cd4_mort or hc2_cd4_mort
  FixedArray<real_type, cells> progression;  // hc1_cd4_prog or hc2_cd4_prog
  FixedArray<real_type, cells> first;
  FixedArray<real_type, cells> last;
};

template <typename real_type>
struct ChildRates {
  ChildBandRates<real_type, hc1CD4, hc1AG> younger;  // ages 0..4
  ChildBandRates<real_type, hc2CD4, hc2AG> older;    // ages 5..14
  bool gathered = false;  // gathered once per parameter set when first read
};

// Scratch of one projected year, shared by its steps.
template <typename real_type>
struct Workspace {
#define KESTOVA_DECLARE_ARRAY(name, ...) FixedArray<real_type, __VA_ARGS__> name;
#define KESTOVA_DECLARE_SCALAR(name, type) type name;
  KESTOVA_WORKSPACE_SET_ARRAYS(KESTOVA_DECLARE_ARRAY)
  KESTOVA_WORKSPACE_ADDED_ARRAYS(KESTOVA_DECLARE_ARRAY)
  KESTOVA_WORKSPACE_SCALARS(KESTOVA_DECLARE_SCALAR)
#undef KESTOVA_DECLARE_ARRAY
#undef KESTOVA_DECLARE_SCALAR
  // Adult cells, counts and rates of the sub-step loop; reset() leaves them
  // alone. A workspace serves one parameter set and one run.
  AdultLanes<real_type> adult;
  // Scratch of the adult sub-steps with treatment; set before it is read.
  AdultSubstepSums<real_type> adult_sums;
  // Untreated child rates in the layout of the child cells; reset() leaves them alone.
  ChildRates<real_type> child_rates;
  // Yearly steps (vertical transmission, compute_bf_transmission): the share of
  // mothers still on regimens 4 to 6 after m months, for the dropout rate it was
  // last computed with (NaN: never); reset() leaves them alone, so a run computes
  // it again only in a year whose rate differs.
  struct RegimenRetention {
    static constexpr int months = 18;
    real_type dropout[months];
    real_type still_on[months];
    RegimenRetention() {
      for (int m = 0; m < months; ++m) dropout[m] = std::numeric_limits<real_type>::quiet_NaN();
    }
  } regimen_retention;
  // Yearly steps (driver, child ageing, natural history and treatment): set when
  // the next state's child cells hold an earlier year's values rather than what
  // the year adds to (a run, which then clears only the cells no step sets). The
  // child ageing then sets the cells of ages it fills, the child natural history
  // the untreated deaths and the child treatment the year's first treated deaths
  // and the need for treatment, to 0 + the year's value, bitwise the sum into a
  // cleared cell.
  bool child_cells_set = false;

  Workspace() { reset(); }

  // Every array the year adds to and every scalar 0. The other arrays start out
  // zero and are set before they are read.
  void reset() {
#define KESTOVA_RESET_ARRAY(name, ...) set_zero(name);
#define KESTOVA_RESET_SCALAR(name, type) name = type(0);
    KESTOVA_WORKSPACE_ADDED_ARRAYS(KESTOVA_RESET_ARRAY)
    KESTOVA_WORKSPACE_SCALARS(KESTOVA_RESET_SCALAR)
#undef KESTOVA_RESET_ARRAY
#undef KESTOVA_RESET_SCALAR
  }
};

}  // namespace kestova
