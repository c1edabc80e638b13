#include "child_natural_history.hpp"

#include "child_cells.hpp"

namespace kestova {

template <typename StateT>
void run_child_natural_history(int t, const Pars &pars, StateT &state_next, Ws &ws) {
  const auto &ch = pars.children.children;
  auto &children = state_next.children;
  const int age_end = pars.base.options.p_idx_fertility_first;

  // Untreated children eligible for treatment.
  for (int s = 0; s < NS; ++s) {
    for (int a = 0; a < age_end; ++a) {
      for (int d = 0; d < hcTIMING; ++d) {
        for (int j = 0; j < child_cd4_count(a); ++j) {
          if (child_art_eligible(ch, t, j, a)) {
            ws.hc_eligible(j, d, a, s) += untreated_cell(children, j, d, a, s);
          }
        }
      }
    }
  }

  // Cotrimoxazole need: the year's births to HIV-positive women count 1.5 times,
  // untreated children aged 1 half, aged 2 to 4 fully, from age 5 only the
  // untreated children eligible for treatment.
  double &need = children.ctx_need(0);
  need = 1.5 * children.hiv_births(0);
  for (int s = 0; s < NS; ++s) {
    for (int a = 1; a < age_end; ++a) {
      for (int d = 0; d < hcTIMING; ++d) {
        if (a < hc1AG) {
          double untreated = 0.0;
          for (int j = 0; j < hc1CD4; ++j) untreated += untreated_cell(children, j, d, a, s);
          need += a == 1 ? 0.5 * untreated : untreated;
        } else {
          for (int j = 0; j < hc2CD4; ++j) need += ws.hc_eligible(j, d, a, s);
        }
      }
    }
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

  // Untreated children after the year's HIV mortality alone.
  for (int s = 0; s < NS; ++s) {
    for (int a = 0; a < age_end; ++a) {
      for (int d = 0; d < hcTIMING; ++d) {
        for (int j = 0; j < child_cd4_count(a); ++j) {
          const double pop = untreated_cell(children, j, d, a, s);
          ws.hc_post_mortality(j, d, a, s) =
              pop - pop * mort_factor * untreated_mortality(ch, j, d, a);
        }
      }
    }
  }

  // CD4 progression, applied to the average of the population before and after
  // mortality.
  for (int s = 0; s < NS; ++s) {
    for (int a = 0; a < age_end; ++a) {
      const bool younger = a < hc1AG;
      for (int d = 0; d < hcTIMING; ++d) {
        for (int j = 0; j + 1 < child_cd4_count(a); ++j) {
          const double rate = younger ? ch.hc1_cd4_prog(j) : ch.hc2_cd4_prog(j);
          const double flow =
              (rate * ws.hc_post_mortality(j, d, a, s) + untreated_cell(children, j, d, a, s) * rate) *
              0.5;
          ws.hc_grad(j, d, a, s) -= flow;
          ws.hc_grad(j + 1, d, a, s) += flow;
        }
      }
    }
  }

  // HIV deaths, from the population at the start of the step.
  for (int s = 0; s < NS; ++s) {
    for (int a = 0; a < age_end; ++a) {
      for (int d = 0; d < hcTIMING; ++d) {
        for (int j = 0; j < child_cd4_count(a); ++j) {
          const double deaths = untreated_cell(children, j, d, a, s) * mort_factor *
                                untreated_mortality(ch, j, d, a);
          ws.hc_grad(j, d, a, s) -= deaths;
          untreated_deaths_cell(children, j, d, a, s) += deaths;
        }
      }
    }
  }

  // Apply the year's change, younger band first.
  for (int s = 0; s < NS; ++s) {
    for (int a = 0; a < age_end; ++a) {
      for (int d = 0; d < hcTIMING; ++d) {
        for (int j = 0; j < child_cd4_count(a); ++j) {
          untreated_cell(children, j, d, a, s) += ws.hc_grad(j, d, a, s);
        }
      }
    }
  }
}

#define KESTOVA_INSTANTIATE(StateT) \
  template void run_child_natural_history<StateT>(int t, const Pars &pars, StateT &state_next, Ws &ws);

KESTOVA_FOR_EACH_STATE_FORM(KESTOVA_INSTANTIATE)

}  // namespace kestova
