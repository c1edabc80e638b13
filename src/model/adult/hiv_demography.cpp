#include "hiv_demography.hpp"

#include "age_groups.hpp"
#include "child_entry.hpp"

namespace kestova {

namespace {

// Multiplies group 0 of each sex in each of `stages` stretches of hLANES cells
// by the factor of its lane.
void scale_first_group(const double *factor, int stages, double *cells) {
  for (int k = 0; k < stages; ++k) {
    for (int s = 0; s < NS; ++s) cells[k * hLANES + hAG * s] *= factor[hAG * s];
  }
}

// Ages each of `stages` stretches of hLANES cells by one year: groups 1..hAG - 1
// of each sex keep the share 1 - prob of their own cells and gain the share prob
// of the group below, and then follow the relative change of their group
// (factor, by lane). Group 0 is left alone.
KESTOVA_VECTOR_CLONES void age_lanes(const double *KESTOVA_RESTRICT prob,
                                     const double *KESTOVA_RESTRICT factor, int stages,
                                     const double *KESTOVA_RESTRICT from,
                                     double *KESTOVA_RESTRICT to) {
  for (int k = 0; k < stages; ++k) {
    for (int s = 0; s < NS; ++s) {
      const int j0 = k * hLANES + hAG * s;
      const double *KESTOVA_RESTRICT p = prob + hAG * s;
      const double *KESTOVA_RESTRICT f = factor + hAG * s;
      const double *KESTOVA_RESTRICT x = from + j0;
      double *KESTOVA_RESTRICT y = to + j0;
      for (int g = 1; g < hAG; ++g) y[g] = ((1.0 - p[g]) * x[g] + p[g - 1] * x[g - 1]) * f[g];
    }
  }
}

// Ageing of one sex's people living with HIV by single age: everybody moves up
// one age (the open age 80+ keeps its own), the natural deaths of the year are
// counted, not yet taken off.
KESTOVA_VECTOR_CLONES void age_hiv_pop(const double *KESTOVA_RESTRICT survival,
                                       const double *KESTOVA_RESTRICT curr,
                                       double *KESTOVA_RESTRICT next,
                                       double *KESTOVA_RESTRICT ndeaths) {
  for (int a = 1; a < pAG; ++a) {
    ndeaths[a] = (1.0 - survival[a]) * curr[a - 1];
    next[a] = curr[a - 1];
  }
  ndeaths[pAG - 1] += (1.0 - survival[pAG]) * curr[pAG - 1];
  next[pAG - 1] += curr[pAG - 1];
}

// One sex's people living with HIV by single age after ageing: those of each
// adult group before deaths (coarse), the natural deaths taken off, net
// migration at the rate of the whole population, and the relative change of
// each adult group (factor), which its stage arrays follow.
KESTOVA_VECTOR_CLONES void hiv_pop_deaths_migration(int first_adult,
                                                    const double *KESTOVA_RESTRICT ndeaths,
                                                    const double *KESTOVA_RESTRICT rate,
                                                    double *KESTOVA_RESTRICT next,
                                                    double *KESTOVA_RESTRICT migration,
                                                    double *KESTOVA_RESTRICT coarse,
                                                    double *KESTOVA_RESTRICT factor) {
  static_assert(hAG_single_ages, "adult group g is the single age first_adult + g");
  for (int g = 0; g < hAG; ++g) coarse[g] += next[first_adult + g];
  for (int a = 1; a < pAG; ++a) {
    next[a] -= ndeaths[a];
    migration[a] = next[a] * rate[a];
    next[a] += migration[a];
  }
  for (int g = 0; g < hAG; ++g) {
    const int a = first_adult + g;
    const double change = 0.0 + (migration[a] - ndeaths[a]);
    const double base = coarse[g];
    factor[g] = base > 0.0 ? 1.0 + change / base : 1.0;
  }
}

}  // namespace

template <typename StateT>
void run_hiv_demography(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                        Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &sp = pars.base.demography.survival_probability;
  const auto &curr = state_curr.base.p_hiv_pop;
  auto &next = state_next.base.p_hiv_pop;
  auto &ndeaths = state_next.base.p_hiv_pop_natural_deaths;
  auto &cells = *ws.adult.next;
  const bool art_aged = t > opts.ts_art_start;
  const int first_adult = opts.p_idx_hiv_first_adult;

  // Ageing by one year; the natural deaths are counted here, taken off below.
  for (int s = 0; s < NS; ++s) age_hiv_pop(&sp(0, s, t), &curr(0, s), &next(0, s), &ndeaths(0, s));

  // People living with HIV by adult age group after ageing, before deaths;
  // natural deaths, then net migration at the rate of the whole population. The
  // stage arrays follow the relative change of their age group (lane j, the
  // group g = j % hAG of sex j / hAG): groups 1..hAG - 1 as they are aged, group
  // 0 after the children entering it.
  double *factor = ws.hiv_change_factor.data();
  for (int s = 0; s < NS; ++s) {
    hiv_pop_deaths_migration(first_adult, &ndeaths(0, s), &ws.migration_rate(0, s), &next(0, s),
                             &ws.hiv_net_migration(0, s), &ws.p_hiv_pop_coarse_ages(0, s),
                             factor + hAG * s);
  }

  collect_child_entry(t, pars, state_curr, state_next, ws);
  age_adult_hiv_stages(t, pars, state_curr, state_next, ws);
  add_child_entry(t, pars, state_curr, state_next, ws);
  scale_first_group(factor, hCD4, cells.hiv.data());
  if (art_aged) scale_first_group(factor, hART * hCD4, cells.art.data());
}

template <typename StateT>
void age_adult_hiv_stages(int t, const Pars &pars, const StateT &state_curr, StateT & /*state_next*/,
                          Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &curr = state_curr.base.p_hiv_pop;
  auto &prob = ws.hiv_age_up_prob;
  const int first_adult = opts.p_idx_hiv_first_adult;

  // Share of each group that moves up: its oldest single age. The open group
  // 80+ keeps its members (share 0 from the yearly reset).
  for (int s = 0; s < NS; ++s) {
    if constexpr (hAG_single_ages) {
      // Group g is the single age first_adult + g: one loop over the ages.
      const double *KESTOVA_RESTRICT x = &curr(first_adult, s);
      double *KESTOVA_RESTRICT p = &prob(0, s);
      for (int g = 0; g < hAG - 1; ++g) {
        const double total = 0.0 + x[g];
        p[g] = total > 0.0 ? x[g] / total : 0.0;
      }
      continue;
    }
    for (int g = 0; g < hAG - 1; ++g) {
      const int a0 = first_adult + hAG_start_offset[g];
      const int a_last = a0 + hAG_span[g] - 1;
      double total = 0.0;
      for (int a = a0; a <= a_last; ++a) total += curr(a, s);
      prob(g, s) = total > 0.0 ? curr(a_last, s) / total : 0.0;
    }
  }

  // Groups 1..65; group 0 is filled by the children entering adult ages.
  // prob(g, s) is the share of lane g + hAG * s.
  const auto &from = *ws.adult.curr;
  auto &to = *ws.adult.next;
  const double *factor = ws.hiv_change_factor.data();
  age_lanes(prob.data(), factor, hCD4, from.hiv.data(), to.hiv.data());
  if (t > opts.ts_art_start) {
    age_lanes(prob.data(), factor, hART * hCD4, from.art.data(), to.art.data());
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_hiv_demography<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void age_adult_hiv_stages<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
