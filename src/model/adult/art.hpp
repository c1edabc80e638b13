#pragma once

#include "../model_types.hpp"

namespace kestova {

// One adult sub-step (hts counts from 1) on ws.adult, after the sub-step's new
// infections: untreated HIV mortality, CD4 progression and the infections spread
// over CD4 stages; from the first year of treatment (`art`) also the deaths,
// duration-stage changes and dropout of the treated, the treatment target of each
// sex and the initiations it needs. The untreated cells are updated at the end;
// the sub-step's HIV deaths of each lane are left in ws.hiv_deaths_age_sex.
void run_adult_substep(int t, int hts, bool art, const Pars &pars, Ws &ws);

// The treated mortality of year t in the stages treated that year, for the
// year's sub-steps with treatment.
void prepare_art_year(int t, const Pars &pars, Ws &ws);

// Treatment target of sex s in sub-step hts and the initiations it needs, from the
// lane sums of the treated after the flows and of the eligible untreated that the
// sub-step's flows leave in ws.adult.
void compute_art_target(int t, int hts, int s, const Pars &pars, Ws &ws);

}  // namespace kestova
