#include "adult_hiv_model.hpp"

#include <algorithm>
#include <utility>

#include "age_groups.hpp"
#include "art.hpp"
#include "incidence.hpp"
#include "lane_transpose.hpp"

namespace kestova {

template <typename StateT>
void run_adult_hiv_model(int t, const Pars &pars, const StateT &state_curr, StateT &state_next,
                         Ws &ws) {
  const auto &opts = pars.base.options;
  ws.art_elig_cd4_raw = pars.base.art.idx_hm_elig(t);
  ws.art_elig_cd4_start = std::min(pars.base.art.idx_hm_elig(t), hCD4);

  compute_incidence_rates(t, pars, state_curr, ws);
  if (opts.hts_per_year <= 0) return;

  // Treated adults take part in the sub-steps from the first year of treatment.
  const bool art = t >= opts.ts_art_start;
  gather_adult_rates(pars, art, ws);
  if (art) prepare_art_year(t, pars, ws);
  // The year's deaths and initiations are counted from zero.
  set_zero(ws.adult.deaths_no_art);
  if (art) {
    set_zero(ws.adult.deaths_art);
    set_zero(ws.adult.initiation);
  }
  // The single-age arrays that the sub-steps' HIV deaths come out of.
  static_assert(hAG_single_ages, "a group's deaths are taken from its one single age");
  const int first_adult = opts.p_idx_hiv_first_adult;
  auto &b = state_next.base;
  const AdultSingleAges ages{&b.p_hiv_pop(first_adult, 0), &b.p_total_pop(first_adult, 0),
                             &b.p_hiv_deaths(first_adult, 0)};
  const AdultSubstepLanes lanes = adult_substep_lanes(t, art, pars, ws, ages);

  // Explicit Euler sub-steps: flows come from the values at the start of the
  // sub-step and are applied once at its end. The new infections do not depend
  // on a sub-step's other flows; they enter the untreated cells with them.
  if (!art) {
    for (int hts = 1; hts <= opts.hts_per_year; ++hts) {
      add_new_infections(t, pars, state_next, ws);
      adult_substep_pass(lanes, art, false, true);
    }
    return;
  }
  // With treatment a sub-step ends after its treatment target, which sums over
  // all lanes; its end (initiations, then the untreated flows) and the next
  // sub-step's flows, which start from that end, are one pass. Nothing of the
  // end touches what the next infections read and write.
  add_new_infections(t, pars, state_next, ws);
  adult_substep_pass(lanes, art, false, true);
  for (int hts = 1; hts <= opts.hts_per_year; ++hts) {
    compute_art_initiations(t, hts, pars, ws);
    const bool next = hts < opts.hts_per_year;
    if (next) add_new_infections(t, pars, state_next, ws);
    adult_substep_pass(lanes, art, true, next);
  }
}

void gather_adult_rates(const Pars &pars, bool art, Ws &ws) {
  auto &lanes = ws.adult;
  const auto &nh = pars.base.natural_history;
  if (!lanes.untreated_rates_gathered) {
    for (int s = 0; s < NS; ++s) {
      for (int g = 0; g < hAG; ++g) {
        const int j = g + hAG * s;
        for (int m = 0; m < hCD4; ++m) {
          lanes.cd4_mortality(j, m) = nh.cd4_mortality(m, g, s);
          lanes.cd4_initial_distribution(j, m) = nh.cd4_initial_distribution(m, g, s);
        }
        // The last stage keeps its row of zeros: it has no outflow.
        for (int m = 0; m < hCD4 - 1; ++m) lanes.cd4_progression(j, m) = nh.cd4_progression(m, g, s);
      }
    }
    lanes.untreated_rates_gathered = true;
  }
  if (art && !lanes.art_rates_gathered) {
    const auto &mortality = pars.base.art.mortality;
    for (int s = 0; s < NS; ++s) {
      for (int g = 0; g < hAG; ++g) {
        for (int m = 0; m < hCD4; ++m) {
          for (int d = 0; d < hART; ++d) lanes.art_mortality(g + hAG * s, d, m) = mortality(d, m, g, s);
        }
      }
    }
    lanes.art_rates_gathered = true;
  }
}

namespace {

// Position of cell (m, g, s) of an untreated field and (d, m, g, s) of a treated
// one in the state, and of lane j of the same stages in ws.adult.
constexpr int hiv_cell(int m, int g, int s) { return m + hCD4 * (g + hAG * s); }
constexpr int art_cell(int d, int m, int g, int s) { return d + hART * hiv_cell(m, g, s); }
constexpr int hiv_lane(int j, int m) { return j + hLANES * m; }
constexpr int art_lane(int j, int d, int m) { return j + hLANES * (d + hART * m); }

}  // namespace

template <typename StateT>
void load_adult_cells(const StateT &state, AdultCells<double> &cells) {
  const double *KESTOVA_RESTRICT H = state.base.h_hiv_adult.data();
  const double *KESTOVA_RESTRICT A = state.base.h_art_adult.data();
  double *KESTOVA_RESTRICT hiv = cells.hiv.data();
  double *KESTOVA_RESTRICT treated = cells.art.data();
  for (int s = 0; s < NS; ++s) {
    for (int g = 0; g < hAG; ++g) {
      const int j = g + hAG * s;
      for (int m = 0; m < hCD4; ++m) hiv[hiv_lane(j, m)] = H[hiv_cell(m, g, s)];
      for (int m = 0; m < hCD4; ++m) {
        for (int d = 0; d < hART; ++d) treated[art_lane(j, d, m)] = A[art_cell(d, m, g, s)];
      }
    }
  }
}

template <typename StateT>
void store_adult_cells(int t, const Pars &pars, const Ws &ws, bool add_counts, StateT &state) {
  auto &b = state.base;
  write_adult_cells(t, pars, ws, add_counts,
                    AdultCellArrays{b.h_hiv_adult.data(), b.h_art_adult.data(),
                                    b.h_hiv_deaths_no_art.data(), b.h_hiv_deaths_art.data(),
                                    b.h_art_initiation.data()});
}

void write_adult_cells(int t, const Pars &pars, const Ws &ws, bool add_counts,
                       const AdultCellArrays &to) {
  const auto &lanes = ws.adult;
  // Counts the sub-steps made this year: none without sub-steps, none of the
  // treated before treatment starts.
  const bool counted = pars.base.options.hts_per_year > 0;
  const bool art_counted = counted && t >= pars.base.options.ts_art_start;
  double *KESTOVA_RESTRICT H = to.hiv;
  double *KESTOVA_RESTRICT deaths_no_art = to.deaths_no_art;
  double *KESTOVA_RESTRICT initiation = to.initiation;
  double *KESTOVA_RESTRICT A = to.art;
  double *KESTOVA_RESTRICT deaths_art = to.deaths_art;
  const double *KESTOVA_RESTRICT lane_hiv = lanes.next->hiv.data();
  const double *KESTOVA_RESTRICT lane_art = lanes.next->art.data();
  const double *KESTOVA_RESTRICT lane_deaths_no_art = lanes.deaths_no_art.data();
  const double *KESTOVA_RESTRICT lane_initiation = lanes.initiation.data();
  const double *KESTOVA_RESTRICT lane_deaths_art = lanes.deaths_art.data();
  // The cells, and a run's counts, as whole fields (the lanes hold this year's
  // counts, zero where nothing was counted).
  lane_transpose::to_cells<hCD4>(lane_hiv, H);
  lane_transpose::to_cells<hART * hCD4>(lane_art, A);
  if (!add_counts) {
    lane_transpose::to_cells<hCD4>(lane_deaths_no_art, deaths_no_art);
    lane_transpose::to_cells<hCD4>(lane_initiation, initiation);
    lane_transpose::to_cells<hART * hCD4>(lane_deaths_art, deaths_art);
    return;
  }
  for (int s = 0; s < NS; ++s) {
    for (int g = 0; g < hAG; ++g) {
      const int j = g + hAG * s;
      if (counted) {
        for (int m = 0; m < hCD4; ++m) deaths_no_art[hiv_cell(m, g, s)] += lane_deaths_no_art[hiv_lane(j, m)];
      }
      if (!art_counted) continue;
      for (int m = 0; m < hCD4; ++m) {
        initiation[hiv_cell(m, g, s)] += lane_initiation[hiv_lane(j, m)];
        for (int d = 0; d < hART; ++d) {
          deaths_art[art_cell(d, m, g, s)] += lane_deaths_art[art_lane(j, d, m)];
        }
      }
    }
  }
}

void start_next_adult_year(int t_next, const Pars &pars, Ws &ws) {
  auto &lanes = ws.adult;
  std::swap(lanes.curr, lanes.next);
  // What the next year adds to rather than sets starts from zero: the first age
  // group, which children enter, and in the first year of treatment the treated
  // cells, which are aged only from the year after (and untouched before).
  auto &next = *lanes.next;
  for (int s = 0; s < NS; ++s) {
    for (int m = 0; m < hCD4; ++m) {
      next.hiv(hAG * s, m) = 0.0;
      for (int d = 0; d < hART; ++d) next.art(hAG * s, d, m) = 0.0;
    }
  }
  if (t_next == pars.base.options.ts_art_start) set_zero(next.art);
  // The year's counts start from zero in run_adult_hiv_model; until the first
  // year with sub-steps (and with treatment) nothing is counted, and they stay 0.
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_adult_hiv_model<StateT>(int t, const Pars &pars, const StateT &state_curr, StateT &state_next, Ws &ws); \
  template void load_adult_cells<StateT>(const StateT &state, AdultCells<double> &cells); \
  template void store_adult_cells<StateT>(int t, const Pars &pars, const Ws &ws, bool add_counts, StateT &state);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
