#pragma once

#include "../model_types.hpp"

namespace kestova {

// A pass over the adult lanes (ws.adult) in year t: with `finish`, the end of
// the sub-step before (with treatment: its initiations, from
// compute_art_initiations, then its untreated flows); with `flows`, the flows of
// this sub-step, after its new infections: untreated HIV mortality, CD4
// progression and the infections spread over CD4 stages, and with `art` (from the
// first year of treatment) the deaths, duration-stage changes and dropout of the
// treated. Without treatment the untreated cells take their flows at once; with
// it they wait for the sub-step to be finished, after its treatment target. The
// sub-step's HIV deaths of each lane are left in ws.hiv_deaths_age_sex and taken
// out of the next state's single-age arrays `ages`.
struct AdultSingleAges {
  // p_hiv_pop, p_total_pop and p_hiv_deaths at (p_idx_hiv_first_adult, sex 0);
  // the adult ages of sex 1 follow pAG entries later.
  double *hiv;
  double *total;
  double *hiv_deaths;
};
void adult_substep_pass(int t, bool art, bool finish, bool flows, const Pars &pars, Ws &ws,
                        const AdultSingleAges &ages);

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
