#pragma once

#include "../model_types.hpp"

namespace kestova {

// Treatment part of one adult sub-step (hts counts from 1), on ws.adult.
void run_art_substep(int t, int hts, const Pars &pars, Ws &ws);

// Deaths, duration-stage changes and dropout of adults on treatment, applied to
// the treated stages eligible this year; dropout returns go into grad.
void add_art_flows(int t, const Pars &pars, Ws &ws);

// Treatment target of sex s in sub-step hts and the initiations it needs.
void compute_art_target(int t, int hts, int s, const Pars &pars, Ws &ws);

// Spreads the initiations of sex s over CD4 stages and age groups, into the
// treated and (through grad) the untreated stages.
void allocate_art_initiations(int t, int s, const Pars &pars, Ws &ws);

}  // namespace kestova
