/*
 * Moves children living with HIV at the last child age into the adult cells. collect_child_entry
 * sums state_curr's untreated children of that age (over timing categories) and its treated ones,
 * by child CD4 stage and sex, into the ws entry totals. add_child_entry then spreads those totals
 * over adult CD4 stages by the adult_cd4_dist weights, into the first adult group's lane of
 * ws.adult.next. Treated entrants are added only in years after ts_art_start.
 */
#include "child_entry.hpp"

namespace kestova {

template <typename StateT>
void collect_child_entry(int /*t*/, const Pars & /*pars*/, const StateT &state_curr,
                         StateT & /*state_next*/, Ws &ws) {
  constexpr int age14 = hc2AG - 1;  // last child age, 14, in the older band
  const auto &hc2_hiv = state_curr.children.hc2_hiv_pop;
  const auto &hc2_art = state_curr.children.hc2_art_pop;
  for (int s = 0; s < NS; ++s) {
    for (int l = 0; l < hc2CD4; ++l) {
      double untreated = 0.0;
      for (int k = 0; k < hcTIMING; ++k) untreated += hc2_hiv(l, k, age14, s);
      // Adds to what ws already holds; nothing here resets these totals.
      ws.hc_entering_adult_hiv(l, s) += untreated;
      for (int d = 0; d < hART; ++d) {
        ws.hc_entering_adult_art(d, l, s) += hc2_art(d, l, age14, s);
      }
    }
  }
}

template <typename StateT>
void add_child_entry(int t, const Pars &pars, const StateT & /*state_curr*/, StateT & /*state_next*/,
                     Ws &ws) {
  const auto &dist = pars.children.children.adult_cd4_dist;
  auto &cells = *ws.adult.next;  // group 0 of sex s is lane hAG * s
  // Strict: in the year ts_art_start itself, treated entrants are collected but not added.
  const bool art_entry = t > pars.base.options.ts_art_start;
  for (int s = 0; s < NS; ++s) {
    for (int k = 0; k < hCD4; ++k) {
      double untreated = 0.0;
      // Adult stage k takes the share dist(k, l) of each child stage l's entrants.
      for (int l = 0; l < hc2CD4; ++l) untreated += dist(k, l) * ws.hc_entering_adult_hiv(l, s);
      cells.hiv(hAG * s, k) += untreated;
      if (art_entry) {
        for (int d = 0; d < hART; ++d) {
          double treated = 0.0;
          for (int l = 0; l < hc2CD4; ++l) treated += ws.hc_entering_adult_art(d, l, s) * dist(k, l);
          cells.art(hAG * s, d, k) += treated;
        }
      }
    }
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void collect_child_entry<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void add_child_entry<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
