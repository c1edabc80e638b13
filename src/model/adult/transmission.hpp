#pragma once

#include "../model_types.hpp"

namespace kestova {

// The inputs of incidence driven by transmission, apart from the parameter set:
// each year's total_rate (Incidence) is computed from them and the state the year
// starts from, instead of being read from the parameter set.
//
//   total_rate[t] = rate[t] * I(t) / N(t)  (+ seed_rate when t == seed_step)
//
// over the reference ages of incidence (15-49): I(t) is the infectiousness of the
// adults living with HIV at the start of year t, the untreated of CD4 stage m
// weighted by infectiousness[m] and the treated (by the stage m in which they
// started treatment) by art_infectiousness * infectiousness[m]; N(t) is the living
// population of those ages (p_total_pop - p_hiv_pop, the HIV-negative, plus the
// adults living with HIV of the stage arrays). A year whose N(t) is 0 gets rate 0
// (plus the seed).
template <typename real_type>
struct Transmission {
  TensorX<real_type, 1> rate;            // [T]: r(t), new infections per unit of infectiousness per year
  TensorX<real_type, 1> infectiousness;  // [hCD4]: untreated adults, by CD4 stage
  real_type art_infectiousness;          // the treated relative to the untreated of their stage
  int seed_step;                         // the year of the seed (a time step, at least 1)
  real_type seed_rate;                   // incidence added to the rate of that year
};

using TransmissionInputs = Transmission<double>;

// total_rate of year t (t >= 1) from the transmission inputs, the state at the
// start of the year (state_curr: the end of year t - 1) and the adult cells of
// that state in lane layout.
double transmission_total_rate(int t, const Pars &pars, const TransmissionInputs &tr,
                               const StateOwned &state_curr, const AdultCells<double> &cells);

}  // namespace kestova
