#pragma once

#include "../model_types.hpp"

namespace kestova {

// Perinatal and breastfeeding infections of the children born this year.
template <typename StateT>
void run_vertical_transmission(int t, const Pars &pars, StateT &state_next, Ws &ws);

// Number of HIV-positive mothers and their CD4 shares.
template <typename StateT>
void compute_maternal_cd4_shares(int t, const Pars &pars, const StateT &state_next, Ws &ws);

// Adds the breastfeeding transmission of intervals m_first..m_end-1 to bf_transmission[g].
void compute_bf_transmission(int t, const Pars &pars, Ws &ws, int m_first, int m_end, int g);

// Nosocomial infections of children aged 0 to 4.
template <typename StateT>
void add_nosocomial_infections(int t, const Pars &pars, StateT &state_next);

}  // namespace kestova
