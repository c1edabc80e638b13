#include "child_natural_history.hpp"

#include "child_cells.hpp"

namespace kestova {

namespace {

// The untreated children of one band: ages [a_first, a_end) of the band's
// arrays, at band index a - a_offset, with n_cd4 CD4 categories.
// The parameter arrays may be larger than the model reads: they are indexed
// through their own extents.
template <int n_cd4, typename Pop, typename Deaths>
struct ChildBand {
  Pop &pop;          // hc1_hiv_pop or hc2_hiv_pop
  Deaths &deaths;    // hc1_noart_aids_deaths or hc2_noart_aids_deaths
  const TensorMapX<double, 3> &mortality;    // hc1_cd4_mort or hc2_cd4_mort: (j, d, band age)
  const TensorMapX<double, 1> &progression;  // hc1_cd4_prog or hc2_cd4_prog: (j)
  int a_first, a_end, a_offset;

  double mort(int j, int d, int i) const { return mortality(j, d, i); }
};

template <int n_cd4, typename Pop, typename Deaths>
ChildBand<n_cd4, Pop, Deaths> child_band(Pop &pop, Deaths &deaths,
                                         const TensorMapX<double, 3> &mortality,
                                         const TensorMapX<double, 1> &progression, int a_first,
                                         int a_end, int a_offset) {
  return {pop, deaths, mortality, progression, a_first, a_end, a_offset};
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

// The year's HIV mortality and CD4 progression of one band: progression is
// applied to the average of the population before and after mortality, deaths
// are taken from the population at the start of the step.
template <int n_cd4, typename Band>
void band_natural_history(const Band &band, double mort_factor) {
  for (int s = 0; s < NS; ++s) {
    for (int a = band.a_first; a < band.a_end; ++a) {
      const int i = a - band.a_offset;
      for (int d = 0; d < hcTIMING; ++d) {
        double post_mortality[n_cd4];
        double grad[n_cd4];
        for (int j = 0; j < n_cd4; ++j) {
          const double pop = band.pop(j, d, i, s);
          post_mortality[j] = pop - pop * mort_factor * band.mort(j, d, i);
          grad[j] = 0.0;
        }
        for (int j = 0; j + 1 < n_cd4; ++j) {
          const double rate = band.progression(j);
          const double flow = (rate * post_mortality[j] + band.pop(j, d, i, s) * rate) * 0.5;
          grad[j] -= flow;
          grad[j + 1] += flow;
        }
        for (int j = 0; j < n_cd4; ++j) {
          const double deaths = band.pop(j, d, i, s) * mort_factor * band.mort(j, d, i);
          grad[j] -= deaths;
          band.deaths(j, d, i, s) += deaths;
        }
        for (int j = 0; j < n_cd4; ++j) band.pop(j, d, i, s) += grad[j];
      }
    }
  }
}

}  // namespace

template <typename StateT>
void run_child_natural_history(int t, const Pars &pars, StateT &state_next, Ws & /*ws*/) {
  const auto &ch = pars.children.children;
  auto &children = state_next.children;
  const int age_end = pars.base.options.p_idx_fertility_first;
  // Ages 0..4 in the younger band's arrays, 5..14 in the older band's at a - 5.
  const auto younger = child_band<hc1CD4>(children.hc1_hiv_pop, children.hc1_noart_aids_deaths,
                                          ch.hc1_cd4_mort, ch.hc1_cd4_prog, 0,
                                          age_end < hc1AG ? age_end : hc1AG, 0);
  const auto older = child_band<hc2CD4>(children.hc2_hiv_pop, children.hc2_noart_aids_deaths,
                                        ch.hc2_cd4_mort, ch.hc2_cd4_prog, hc1AG,
                                        age_end, hc1AG);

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
  band_natural_history<hc1CD4>(younger, mort_factor);
  band_natural_history<hc2CD4>(older, mort_factor);
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_child_natural_history<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
