#include "child_art.hpp"

#include <algorithm>

#include "child_cells.hpp"

namespace kestova {

namespace {

// Sets entry 0 (all children) of a coarse-group array to the sum of groups 1..3.
template <typename CoarseArray>
void total_over_coarse_groups(CoarseArray &x) {
  x(0) = x(1) + x(2) + x(3);
}

}  // namespace

template <typename StateT>
void run_child_art(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws) {
  const auto &ch = pars.children.children;
  auto &children = state_next.children;
  const int age_end = pars.base.options.p_idx_fertility_first;

  // Last year's starters: early deaths, then on to stage 1. In a run
  // (ws.child_cells_set) the first deaths of the year into a cell, and the need
  // for treatment, are set to 0 + the year's: the cells hold an earlier year's.
  const bool set_cells = ws.child_cells_set;
  add_child_art_early_deaths(t, pars, state_next, ws, set_cells);
  advance_child_art_stage(t, pars, state_next, ws, 0, 1);

  // Deaths of the children in the last duration stage.
  for (int s = 0; s < NS; ++s) {
    for_each_child_age(age_end, [&](auto band, int a) {
      for (int j = 0; j < band.cd4; ++j) {
        const double rate = ch.hc_art_mort_rr(2, a, t) * band.treated_mortality(ch, j, 2, a);
        double &cell = band.treated(children, 2, j, a, s);
        const double deaths = rate * cell;
        double &died = band.treated_deaths(children, 2, j, a, s);
        if (deaths >= 0.0) {
          cell -= deaths;
          died = (set_cells ? 0.0 : died) + deaths;
        } else if (set_cells) {
          died = 0.0;
        }
      }
    });
  }

  // On-treatment deaths, children needing treatment and children on treatment,
  // by coarse age group.
  for (int s = 0; s < NS; ++s) {
    for_each_child_age(age_end, [&](auto band, int a) {
      // Summed in a local in the same order: the group's total is read once an age.
      const int g = child_coarse_group(ch, a);
      double sum = ws.hc_art_deaths_coarse(g);
      for (int j = 0; j < band.cd4; ++j) {
        for (int u = 0; u < hART; ++u) sum += band.treated_deaths(children, u, j, a, s);
      }
      ws.hc_art_deaths_coarse(g) = sum;
    });
  }
  total_over_coarse_groups(ws.hc_art_deaths_coarse);

  for (int s = 0; s < NS; ++s) {
    for_each_child_age(age_end, [&](auto band, int a) {
      for (int d = 0; d < hcTIMING; ++d) {
        for (int j = 0; j < band.cd4; ++j) {
          double &need = children.hc_art_need_init(j, d, a, s);
          if (child_art_eligible(ch, t, j, a)) {
            need = (set_cells ? 0.0 : need) + band.untreated(children, j, d, a, s);
          } else if (set_cells) {
            need = 0.0;
          }
        }
      }
    });
  }
  for (int s = 0; s < NS; ++s) {
    for_each_child_age(age_end, [&](auto band, int a) {
      const int g = child_coarse_group(ch, a);
      double sum = ws.hc_art_need_coarse(g);
      for (int d = 0; d < hcTIMING; ++d) {
        for (int j = 0; j < band.cd4; ++j) sum += children.hc_art_need_init(j, d, a, s);
      }
      ws.hc_art_need_coarse(g) = sum;
    });
  }
  total_over_coarse_groups(ws.hc_art_need_coarse);

  for (int s = 0; s < NS; ++s) {
    for_each_child_age(age_end, [&](auto band, int a) {
      const int g = child_coarse_group(ch, a);
      double sum = ws.hc_art_coarse(g);
      for (int j = 0; j < band.cd4; ++j) {
        for (int u = 0; u < hART; ++u) sum += band.treated(children, u, j, a, s);
      }
      ws.hc_art_coarse(g) = sum;
    });
  }
  total_over_coarse_groups(ws.hc_art_coarse);

  // Children eligible for treatment: untreated in need, on treatment, or died on it.
  for (int g = 0; g < hcAG_COARSE; ++g) {
    ws.hc_art_elig_coarse(g) = ws.hc_art_need_coarse(g) + ws.hc_art_coarse(g) +
                               ws.hc_art_deaths_coarse(g);
  }

  // Last year's target.
  if (ch.hc_art_is_age_spec(t)) {
    split_prev_art_target(t, pars, state_curr, state_next, ws);
  } else if (ch.hc_art_isperc(t - 1)) {
    ws.hc_art_prev_target(0) = ws.hc_art_elig_coarse(0) * ch.hc_art_val(0, t - 1);
  } else if (ch.hc_art_is_age_spec(t - 1)) {
    ws.hc_art_prev_target(0) =
        ch.hc_art_val(1, t - 1) + ch.hc_art_val(2, t - 1) + ch.hc_art_val(3, t - 1);
  } else {
    ws.hc_art_prev_target(0) = ch.hc_art_val(0, t - 1);
  }

  // This year's target, a number or a proportion of the eligible.
  for (int k = 0; k < hcAG_COARSE; ++k) {
    ws.hc_art_target(k) = ch.hc_art_val(k, t);
    if (ch.hc_art_isperc(t)) ws.hc_art_target(k) *= ws.hc_art_elig_coarse(k);
  }

  // Initiations reach the mid-year target, never below 0 nor above the need.
  for (int k = 0; k < hcAG_COARSE; ++k) {
    double init =
        std::max(0.0, (ws.hc_art_prev_target(k) + ws.hc_art_target(k)) * 0.5 - ws.hc_art_coarse(k));
    if (init > ws.hc_art_need_coarse(k)) init = ws.hc_art_need_coarse(k);
    children.hc_art_init(k) = init;
  }

  allocate_child_art_initiations(t, pars, state_next, ws);

  // This year's starters: early deaths; the others move on to the last stage.
  add_child_art_early_deaths(t, pars, state_next, ws, false);
  advance_child_art_stage(t, pars, state_next, ws, 1, 2);

  add_child_hiv_deaths(t, pars, state_next, ws);
}

template <typename StateT>
void add_child_art_early_deaths(int t, const Pars &pars, StateT &state_next, Ws & /*ws*/,
                                bool set_deaths) {
  const auto &ch = pars.children.children;
  auto &children = state_next.children;
  const int age_end = pars.base.options.p_idx_fertility_first;
  for (int s = 0; s < NS; ++s) {
    for_each_child_age(age_end, [&](auto band, int a) {
      for (int j = 0; j < band.cd4; ++j) {
        // Mortality of the first year on treatment: the mean of the rates of stages 0 and 1.
        const double rate = ch.hc_art_mort_rr(0, a, t) * 0.5 *
                            (band.treated_mortality(ch, j, 0, a) + band.treated_mortality(ch, j, 1, a));
        double &cell = band.treated(children, 0, j, a, s);
        const double deaths = rate * cell;
        // From age 5 an empty or negative cell records no death.
        const bool applies = band.younger ? deaths >= 0.0 : cell > 0.0 && deaths >= 0.0;
        double &died = band.treated_deaths(children, 0, j, a, s);
        if (applies) {
          cell -= deaths;
          died = (set_deaths ? 0.0 : died) + deaths;
        } else if (set_deaths) {
          died = 0.0;
        }
      }
    });
  }
}

template <typename StateT>
void advance_child_art_stage(int /*t*/, const Pars &pars, StateT &state_next, Ws & /*ws*/,
                             int from, int to) {
  auto &children = state_next.children;
  const int age_end = pars.base.options.p_idx_fertility_first;
  for (int s = 0; s < NS; ++s) {
    for_each_child_age(age_end, [&](auto band, int a) {
      for (int j = 0; j < band.cd4; ++j) {
        double &from_cell = band.treated(children, from, j, a, s);
        // Ages 0 to 4 move only positive cells.
        if (band.younger && !(from_cell > 0.0)) continue;
        band.treated(children, to, j, a, s) += from_cell;
        from_cell = 0.0;
      }
    });
  }
}

template <typename StateT>
void split_prev_art_target(int t, const Pars &pars, const StateT &state_curr,
                           StateT & /*state_next*/, Ws &ws) {
  const auto &ch = pars.children.children;
  auto &prev = ws.hc_art_prev_target;

  // Last year's targets were set by coarse group already.
  if (ch.hc_art_is_age_spec(t - 1)) {
    for (int g = 1; g < hcAG_COARSE; ++g) prev(g) = ch.hc_art_val(g, t - 1);
    return;
  }

  // Last year's total, spread by the children on treatment at the start of the year.
  const int age_end = pars.base.options.p_idx_fertility_first;
  for (int s = 0; s < NS; ++s) {
    for_each_child_age(age_end, [&](auto band, int a) {
      const int g = child_coarse_group(ch, a);
      double sum = prev(g);
      for (int j = 0; j < band.cd4; ++j) {
        for (int u = 0; u < hART; ++u) sum += band.treated(state_curr.children, u, j, a, s);
      }
      prev(g) = sum;
    });
  }
  const double treated = prev(1) + prev(2) + prev(3);
  prev(0) = treated;
  const double total_target = ch.hc_art_val(0, t - 1);
  for (int g = 1; g < hcAG_COARSE; ++g) {
    if (treated == 0.0) {
      // Nobody on treatment last year: nothing to spread by.
      prev(g) = 0.0;
    } else if (!ch.hc_art_isperc(t - 1)) {
      prev(g) = (prev(g) / treated) * total_target;
    } else {
      prev(g) = ((ws.hc_art_elig_coarse(0) + ws.hc_art_deaths_coarse(g)) * total_target * prev(g)) /
                treated;
    }
  }
}

template <typename StateT>
void allocate_child_art_initiations(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &ch = pars.children.children;
  auto &children = state_next.children;
  const auto &need = children.hc_art_need_init;
  const int age_end = pars.base.options.p_idx_fertility_first;
  const bool by_coarse_group = ch.hc_art_is_age_spec(t) != 0;

  // Need weighted by the initiation weight of each age: in total, or per coarse group.
  for (int s = 0; s < NS; ++s) {
    for_each_child_age(age_end, [&](auto band, int a) {
      const int g = by_coarse_group ? child_coarse_group(ch, a) : 0;
      const double weight = ch.hc_art_init_dist(a, t);
      double sum = ws.hc_art_need_weighted(g);
      for (int d = 0; d < hcTIMING; ++d) {
        for (int j = 0; j < band.cd4; ++j) sum += need(j, d, a, s) * weight;
      }
      ws.hc_art_need_weighted(g) = sum;
    });
  }
  const int g_first = by_coarse_group ? 1 : 0;
  const int g_last = by_coarse_group ? hcAG_COARSE - 1 : 0;
  for (int g = g_first; g <= g_last; ++g) {
    const double weighted = ws.hc_art_need_weighted(g);
    ws.hc_art_init_scale(g) = weighted == 0.0 ? 1.0 : children.hc_art_init(g) / weighted;
  }

  // No target this year: nobody starts.
  double target_sum = ch.hc_art_val(0, t);
  if (by_coarse_group) target_sum += ch.hc_art_val(1, t) + ch.hc_art_val(2, t) + ch.hc_art_val(3, t);
  const bool no_target = target_sum <= 0.0;

  // Children of all four timing categories start in the one treated cell of their
  // CD4 category, which takes them in the order of the timing categories.
  for (int s = 0; s < NS; ++s) {
    for_each_child_age(age_end, [&](auto band, int a) {
      const int g = by_coarse_group ? child_coarse_group(ch, a) : 0;
      const double frac =
          no_target ? 0.0 : std::min(1.0, ws.hc_art_init_scale(g) * ch.hc_art_init_dist(a, t));
      for (int j = 0; j < band.cd4; ++j) {
        double treated = band.treated(children, 0, j, a, s);
        for (int d = 0; d < hcTIMING; ++d) {
          const double starting = frac * need(j, d, a, s);
          treated += starting;
          band.untreated(children, j, d, a, s) -= starting;
        }
        band.treated(children, 0, j, a, s) = treated;
      }
    });
  }
}

template <typename StateT>
void add_child_hiv_deaths(int /*t*/, const Pars &pars, StateT &state_next, Ws & /*ws*/) {
  const auto &children = state_next.children;
  auto &p_hiv_deaths = state_next.base.p_hiv_deaths;
  const int age_end = pars.base.options.p_idx_fertility_first;
  for (int s = 0; s < NS; ++s) {
    for_each_child_age(age_end, [&](auto band, int a) {
      double deaths = p_hiv_deaths(a, s);
      for (int j = 0; j < band.cd4; ++j) {
        for (int d = 0; d < hcTIMING; ++d) deaths += band.untreated_deaths(children, j, d, a, s);
        for (int u = 0; u < hART; ++u) deaths += band.treated_deaths(children, u, j, a, s);
      }
      p_hiv_deaths(a, s) = deaths;
    });
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_child_art<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void add_child_art_early_deaths<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws, bool set_deaths); \
  template void advance_child_art_stage<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws, int from, int to); \
  template void split_prev_art_target<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void allocate_child_art_initiations<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws); \
  template void add_child_hiv_deaths<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
