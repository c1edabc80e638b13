#pragma once

#include "../model_types.hpp"

namespace kestova {

// The single-age arrays of the next state that the sub-steps' HIV deaths come
// out of.
struct AdultSingleAges {
  // p_hiv_pop, p_total_pop and p_hiv_deaths at (p_idx_hiv_first_adult, sex 0);
  // the adult ages of sex 1 follow pAG entries later.
  double *hiv;
  double *total;
  double *hiv_deaths;
};
// The pointers and rates of year t's sub-steps on ws.adult, which every pass of
// the year reads; see adult_substep_pass.
struct AdultSubstepLanes {
  double dt;
  int scale_from;    // first stage whose untreated mortality is scaled; hCD4 for none
  int treated_from;  // first stage of the treated flows and of the eligible untreated
  bool dropout;
  double dropout_rate, leave0, leave1;
  int initiate_from;  // first stage of the initiations
  double per_year;    // initiations of a sub-step as a rate per year
  double *KESTOVA_RESTRICT hiv;
  double *KESTOVA_RESTRICT treated;
  double *KESTOVA_RESTRICT grad;
  double *KESTOVA_RESTRICT deaths_no_art;
  double *KESTOVA_RESTRICT deaths_art;
  double *KESTOVA_RESTRICT initiation;
  double *KESTOVA_RESTRICT treated_after_flows;
  double *KESTOVA_RESTRICT eligible;
  double *KESTOVA_RESTRICT eligible_mort_weighted;
  const double *KESTOVA_RESTRICT mortality;
  const double *KESTOVA_RESTRICT progression;
  const double *KESTOVA_RESTRICT infection_share;
  const double *KESTOVA_RESTRICT art_mortality;  // of the year (prepare_art_year)
  const double *KESTOVA_RESTRICT new_infections;
  // By lane, for the initiations of the sub-step being finished.
  const double *KESTOVA_RESTRICT start_total;
  const double *KESTOVA_RESTRICT by_number;
  const double *KESTOVA_RESTRICT by_mortality;
  const double *KESTOVA_RESTRICT initiating;  // 1 where the lane starts treatment, else 0
  // The single-age arrays from the first adult age: lane j = g + hAG * s is
  // entry j + (pAG - hAG) * s.
  double *KESTOVA_RESTRICT pop_hiv;
  double *KESTOVA_RESTRICT pop_total;
  double *KESTOVA_RESTRICT pop_hiv_deaths;
};
AdultSubstepLanes adult_substep_lanes(int t, bool art, const Pars &pars, Ws &ws,
                                      const AdultSingleAges &ages);

// A pass over the adult lanes of year t: with `finish`, the end of
// the sub-step before (with treatment: its initiations, from
// compute_art_initiations, then its untreated flows); with `flows`, the flows of
// this sub-step, after its new infections: untreated HIV mortality, CD4
// progression and the infections spread over CD4 stages, and with `art` (from the
// first year of treatment) the deaths, duration-stage changes and dropout of the
// treated. Without treatment the untreated cells take their flows at once; with
// it they wait for the sub-step to be finished, after its treatment target. The
// sub-step's HIV deaths of each lane are taken out of the next state's
// single-age arrays.
void adult_substep_pass(const AdultSubstepLanes &lanes, bool art, bool finish, bool flows);

// Treatment target of each sex in sub-step hts (counting from 1), after its
// flows, and the initiations that the next pass's `finish` applies.
void compute_art_initiations(int t, int hts, const Pars &pars, Ws &ws);

// The treated mortality of year t in the stages treated that year, for the
// year's sub-steps with treatment.
void prepare_art_year(int t, const Pars &pars, Ws &ws);

// Treatment target of sex s in sub-step hts and the initiations it needs, from the
// lane sums of the treated after the flows and of the eligible untreated that the
// sub-step's flows leave in ws.adult.
void compute_art_target(int t, int hts, int s, const Pars &pars, Ws &ws);

}  // namespace kestova
