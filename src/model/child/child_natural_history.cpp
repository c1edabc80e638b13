#include "child_natural_history.hpp"

#include "child_cells.hpp"

namespace kestova {

namespace {

// The untreated children of one band: ages [a_first, a_end) of the band's
// arrays, at band index a - a_offset.
template <typename Pop>
struct ChildBand {
  Pop &pop;  // hc1_hiv_pop or hc2_hiv_pop
  int a_first, a_end, a_offset;
};

template <typename Pop>
ChildBand<Pop> child_band(Pop &pop, int a_first, int a_end, int a_offset) {
  return {pop, a_first, a_end, a_offset};
}

// Cotrimoxazole need of sex s in one band, added to `need` in the order of
// ages, timing categories and CD4 categories.
template <typename Band>
void add_ctx_need(const Children<double> &ch, int t, const Band &band, bool younger, int s,
                  double &need) {
  for (int a = band.a_first > 1 ? band.a_first : 1; a < band.a_end; ++a) {
    const int i = a - band.a_offset;
    for (int d = 0; d < hcTIMING; ++d) {
      if (younger) {
        double untreated = 0.0;
        for (int j = 0; j < hc1CD4; ++j) untreated += band.pop(j, d, i, s);
        need += a == 1 ? 0.5 * untreated : untreated;
      } else {
        // From age 5 only the untreated children eligible for treatment.
        const bool by_age = a < ch.hc_art_elig_age(t);
        const double threshold = ch.hc_art_elig_cd4(a, t);
        for (int j = 0; j < hc2CD4; ++j) {
          const double eligible = by_age || threshold < j ? 0.0 + band.pop(j, d, i, s) : 0.0;
          need += eligible;
        }
      }
    }
  }
}

// Gathers the untreated mortality and progression of one band into the layout
// of its cells of one sex. The parameter arrays are indexed through their own
// extents.
template <typename Rates>
void gather_band_rates(const TensorMapX<double, 3> &mortality, const TensorMapX<double, 1> &progression,
                       int n_cd4, int n_age, Rates &rates) {
  for (int i = 0; i < n_age; ++i) {
    for (int d = 0; d < hcTIMING; ++d) {
      for (int j = 0; j < n_cd4; ++j) {
        const int k = j + n_cd4 * (d + hcTIMING * i);
        rates.mortality(k) = mortality(j, d, i);
        rates.progression(k) = j + 1 < n_cd4 ? progression(j) : 0.0;
        rates.first(k) = j == 0 ? 1.0 : 0.0;
        rates.last(k) = j + 1 == n_cd4 ? 1.0 : 0.0;
      }
    }
  }
}

// The year's HIV mortality and CD4 progression of `count` consecutive cells of
// one band (whole (timing, age) groups of CD4 categories): progression is
// applied to the average of the population before and after mortality, deaths
// are taken from the population at the start of the step. Each cell gains what
// the category below it loses, in two passes over the cells (flows, then
// changes), each the same operations for every cell. SetDeaths: the deaths are
// set to 0 + the year's (what adding to a cleared cell gives).
template <bool SetDeaths>
KESTOVA_VECTOR_CLONES void child_band_flows(int count, double mort_factor,
                                            const double *KESTOVA_RESTRICT mortality,
                                            const double *KESTOVA_RESTRICT progression,
                                            const double *KESTOVA_RESTRICT first,
                                            const double *KESTOVA_RESTRICT last,
                                            double *KESTOVA_RESTRICT pop,
                                            double *KESTOVA_RESTRICT deaths) {
  constexpr int max_cells = hc2CD4 * hcTIMING * hc2AG;
  static_assert(max_cells >= hc1CD4 * hcTIMING * hc1AG, "scratch holds either band");
  double died[max_cells];
  double flow_from[max_cells + 1];  // flow_from[k + 1]: out of cell k to the next category
  flow_from[0] = 0.0;
  for (int k = 0; k < count; ++k) {
    const double p = pop[k];
    const double x = p * mort_factor * mortality[k];
    died[k] = x;
    const double post_mortality = p - x;
    const double rate = progression[k];
    flow_from[k + 1] = (rate * post_mortality + p * rate) * 0.5;
  }
  for (int k = 0; k < count; ++k) {
    // Category 0 has no inflow, the last category no outflow.
    double grad = first[k] != 0.0 ? 0.0 : 0.0 + flow_from[k];
    grad = last[k] != 0.0 ? grad : grad - flow_from[k + 1];
    grad -= died[k];
    deaths[k] = (SetDeaths ? 0.0 : deaths[k]) + died[k];
    pop[k] += grad;
  }
}

// Applies child_band_flows to ages [a_first, a_end) of one band, both sexes.
template <typename Rates, typename Pop, typename Deaths>
void band_natural_history(const Rates &rates, int n_cd4, int n_age, int i_first, int i_end,
                          double mort_factor, bool set_deaths, Pop &pop, Deaths &deaths) {
  if (i_end <= i_first) return;
  const auto child_band_flows = set_deaths ? ::kestova::child_band_flows<true> : ::kestova::child_band_flows<false>;
  const int group = n_cd4 * hcTIMING;  // cells of one band age
  const int offset = group * i_first;
  const int count = group * (i_end - i_first);
  for (int s = 0; s < NS; ++s) {
    const int cells = offset + group * n_age * s;
    child_band_flows(count, mort_factor, rates.mortality.data() + offset,
                     rates.progression.data() + offset, rates.first.data() + offset,
                     rates.last.data() + offset, pop.data() + cells, deaths.data() + cells);
  }
}

}  // namespace

template <typename StateT>
void run_child_natural_history(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &ch = pars.children.children;
  auto &children = state_next.children;
  const int age_end = pars.base.options.p_idx_fertility_first;
  // Ages 0..4 in the younger band's arrays, 5..14 in the older band's at a - 5.
  const auto younger = child_band(children.hc1_hiv_pop, 0, age_end < hc1AG ? age_end : hc1AG, 0);
  const auto older = child_band(children.hc2_hiv_pop, hc1AG, age_end, hc1AG);

  // Cotrimoxazole need: the year's births to HIV-positive women count 1.5 times,
  // untreated children aged 1 half, aged 2 to 4 fully, from age 5 only the
  // untreated children eligible for treatment.
  double &need = children.ctx_need(0);
  need = 1.5 * children.hiv_births(0);
  for (int s = 0; s < NS; ++s) {
    add_ctx_need(ch, t, younger, true, s, need);
    add_ctx_need(ch, t, older, false, s, need);
  }

  // Mean factor on untreated mortality from cotrimoxazole coverage (last year's
  // value), a number of children or a proportion. No need means no effect.
  const double coverage_input = ch.ctx_val(t - 1);
  double &ctx_mean = children.ctx_mean(0);
  if (!ch.ctx_val_is_percent(t)) {
    if (need > 0.0) {
      const double c = coverage_input / need;
      ctx_mean = (1.0 - c) + (1.0 - ch.ctx_effect) * c;
    } else {
      ctx_mean = 1.0;
    }
  } else {
    const double c = coverage_input;
    ctx_mean = (1.0 - ch.ctx_effect) * c + (1.0 - c);
  }
  const double mort_factor = ctx_mean;

  // Untreated children after the year's HIV mortality and CD4 progression.
  auto &rates = ws.child_rates;
  if (!rates.gathered) {
    gather_band_rates(ch.hc1_cd4_mort, ch.hc1_cd4_prog, hc1CD4, hc1AG, rates.younger);
    gather_band_rates(ch.hc2_cd4_mort, ch.hc2_cd4_prog, hc2CD4, hc2AG, rates.older);
    rates.gathered = true;
  }
  band_natural_history(rates.younger, hc1CD4, hc1AG, younger.a_first, younger.a_end,
                       mort_factor, ws.child_cells_set, children.hc1_hiv_pop,
                       children.hc1_noart_aids_deaths);
  band_natural_history(rates.older, hc2CD4, hc2AG, older.a_first - hc1AG, older.a_end - hc1AG,
                       mort_factor, ws.child_cells_set, children.hc2_hiv_pop,
                       children.hc2_noart_aids_deaths);
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_child_natural_history<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
