#include "art.hpp"

#include <cstring>

namespace kestova {

namespace {

// The sub-step works on blocks of lanes held in vector registers: N lanes of one
// CD4 stage (and duration stage) at a time, every operation the one the model
// applies to a single lane, lane by lane, so that any block width gives the same
// values. A block runs through all stages of its lanes before the next block
// starts, so each cell is read once a pass and the values carried from stage to
// stage (a stage's outflow is the next one's inflow; the lane's deaths and sums)
// stay in registers.
template <int N>
struct LaneBlock {
  typedef double type __attribute__((vector_size(8 * N)));
};
template <int N>
using Lanes = typename LaneBlock<N>::type;

#define KESTOVA_LANE_INLINE inline __attribute__((always_inline))

// Blocks of lanes are passed between functions that are always inlined into the
// kernel that calls them, built for that kernel's processor: the calling
// convention for vectors of other widths never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

template <int N>
KESTOVA_LANE_INLINE Lanes<N> load(const double *p) {
  Lanes<N> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <int N>
KESTOVA_LANE_INLINE void store(double *p, Lanes<N> v) {
  std::memcpy(p, &v, sizeof v);
}

// Calls f.template block<N>(j) over the lanes [begin, end) in blocks of W lanes,
// then at most one block each of the smaller powers of two.
template <int W, typename F>
KESTOVA_LANE_INLINE void for_lane_blocks(int begin, int end, const F &f) {
  int j = begin;
  for (; j + W <= end; j += W) f.template block<W>(j);
  if constexpr (W > 1) {
    constexpr int half = W / 2;
    if (j + half <= end) {
      f.template block<half>(j);
      j += half;
    }
    if constexpr (half > 1) {
      constexpr int quarter = half / 2;
      if (j + quarter <= end) {
        f.template block<quarter>(j);
        j += quarter;
      }
      if constexpr (quarter > 1) {
        if (j < end) f.template block<1>(j);
      }
    }
  }
}

constexpr int stage_row(int m) { return hLANES * m; }               // (lane, CD4 stage)
constexpr int treated_row(int d, int m) { return hLANES * (d + hART * m); }  // (lane, duration, CD4)

// One pass over the adult lanes, block by block, of one or both of two kinds:
//
// Finish (sub-steps with treatment): the end of the previous sub-step. The
// initiations of its eligible stages (from initiate_from on), in the lanes that
// `initiating` marks, go into treatment duration stage 0 and out of the untreated
// cells' rate of change; then the untreated cells take their flows.
//
// Flows: the flows of this sub-step. Untreated: mortality (scaled by the untreated
// share of the stage from scale_from on), progression from stage m to m + 1, and
// the stage's share of the new infections. Treated (with `art`, stages
// treated_from on): deaths, duration stages 0 -> 1 -> 2 and dropout, which
// returns people untreated to their CD4 stage. The treated cells take their flows
// at once (nothing else of the sub-step reads their start values); so do the
// untreated ones without treatment, and otherwise they keep their start values,
// which the treatment target reads, with their rate of change in grad until the
// sub-step is finished. The lanes' sums for the target and their HIV deaths are
// left in the lane arrays.
//
// Finishing a sub-step and the flows of the next in one pass reads each cell once
// for both. The flows also take each lane's HIV deaths out of the single-age
// arrays of its group (every adult group is one single age).

// Art: the flows of a year with treatment (always so when finishing a sub-step).
template <bool Finish, bool Flows, bool Art>
struct SubstepPass {
  static_assert(Art || !Finish, "only sub-steps with treatment are finished apart");
  const AdultSubstepLanes &l;

  template <int N>
  KESTOVA_LANE_INLINE void block(int j) const {
    using V = Lanes<N>;
    const double dt = l.dt;
    V total{}, number{}, mortality_weight{}, initiating{};
    if (Finish) {
      total = load<N>(l.start_total + j);
      number = load<N>(l.by_number + j);
      mortality_weight = load<N>(l.by_mortality + j);
      initiating = load<N>(l.initiating + j);
    }
    V deaths{};  // the lane's HIV deaths of the sub-step, counted from +0
    V inflow{};
    V infections{};
    if (Flows) infections = load<N>(l.new_infections + j);
    V elig{};
    V elig_mort{};
    V stage_grad[hCD4];
    // The stage loops run in full, each stage at fixed offsets from the block.
#pragma GCC unroll 7
    for (int m = 0; m < hCD4; ++m) {
      const int k = stage_row(m) + j;
      V h = load<N>(l.hiv + k);
      const V mort = load<N>(l.mortality + k);
      if (Finish) {
        V g = load<N>(l.grad + k);
        if (m >= l.initiate_from) {
          // The eligible are the untreated at the start of the sub-step.
          const V eligible = h;
          V started = total * eligible * (number + mortality_weight * mort);
          // No cell starts more than it has eligible, nor more than it will
          // hold after the sub-step's other flows.
          started = started > eligible ? eligible : started;
          const V remaining = eligible + dt * g;
          started = started > remaining ? remaining : started;
          const auto starts = initiating != 0.0;
          g = starts ? g - started * l.per_year : g;
          double *a0 = l.treated + treated_row(0, m) + j;
          const V a0_old = load<N>(a0);
          store<N>(a0, starts ? a0_old + dt * (started * l.per_year) : a0_old);
          const V init_old = load<N>(l.initiation + k);
          store<N>(l.initiation + k, starts ? init_old + started : init_old);
        }
        h = h + dt * g;
        store<N>(l.hiv + k, h);
      }
      if (!Flows) continue;
      // Stage 0 has no inflow: the last stage's row of zero progression serves.
      if (m == 0) inflow = load<N>(l.progression + stage_row(hCD4 - 1) + j) * h;
      V x;
      if (m >= l.scale_from) {
        const V on_art = (load<N>(l.treated + treated_row(0, m) + j) +
                          load<N>(l.treated + treated_row(1, m) + j)) +
                         load<N>(l.treated + treated_row(2, m) + j);
        const V one = V{} + 1.0;
        const V scale = h > 0.0 ? h / (on_art + h) : one;
        x = scale * mort * h;
      } else {
        x = mort * h;
      }
      deaths = deaths + dt * x;
      store<N>(l.deaths_no_art + k, load<N>(l.deaths_no_art + k) + dt * x);
      const V outflow = load<N>(l.progression + k) * h;
      V g = (-x + inflow) - outflow;
      g = g + infections * load<N>(l.infection_share + k);
      inflow = outflow;
      if (!Art) {
        store<N>(l.hiv + k, h + dt * g);
        continue;
      }
      stage_grad[m] = g;
      if (m >= l.treated_from) {
        elig = elig + h;
        elig_mort = elig_mort + h * mort;
      }
    }
    if (!Flows) return;
    if (Art) {
      V on_art_sum{};
#pragma GCC unroll 7
      for (int m = 0; m < hCD4; ++m) {
        if (m < l.treated_from) continue;
        double *a0p = l.treated + treated_row(0, m) + j;
        double *a1p = l.treated + treated_row(1, m) + j;
        double *a2p = l.treated + treated_row(2, m) + j;
        const V a0 = load<N>(a0p);
        const V a1 = load<N>(a1p);
        const V a2 = load<N>(a2p);
        // Each stage's mortality rate times the year's rate ratio, then the cell.
        const V d0 = load<N>(l.art_mortality + treated_row(0, m) + j) * a0;
        const V d1 = load<N>(l.art_mortality + treated_row(1, m) + j) * a1;
        const V d2 = load<N>(l.art_mortality + treated_row(2, m) + j) * a2;
        deaths = deaths + ((dt * d0 + dt * d1) + dt * d2);
        double *da0 = l.deaths_art + treated_row(0, m) + j;
        double *da1 = l.deaths_art + treated_row(1, m) + j;
        double *da2 = l.deaths_art + treated_row(2, m) + j;
        store<N>(da0, load<N>(da0) + dt * d0);
        store<N>(da1, load<N>(da1) + dt * d1);
        store<N>(da2, load<N>(da2) + dt * d2);
        // Duration stages 0 -> 1 -> 2; stage 2 has no exit to another stage.
        V g0 = -d0 - a0 * l.leave0;
        V g1 = -d1 + (a0 * l.leave0 - a1 * l.leave1);
        V g2 = -d2 + a1 * l.leave1;
        if (l.dropout) {
          const double r = l.dropout_rate;
          V returning = stage_grad[m];
          returning = returning + r * a0;
          g0 = g0 - r * a0;
          returning = returning + r * a1;
          g1 = g1 - r * a1;
          returning = returning + r * a2;
          g2 = g2 - r * a2;
          stage_grad[m] = returning;
        }
        const V n0 = a0 + dt * g0;
        const V n1 = a1 + dt * g1;
        const V n2 = a2 + dt * g2;
        store<N>(a0p, n0);
        store<N>(a1p, n1);
        store<N>(a2p, n2);
        on_art_sum = on_art_sum + ((n0 + n1) + n2);
      }
#pragma GCC unroll 7
      for (int m = 0; m < hCD4; ++m) store<N>(l.grad + stage_row(m) + j, stage_grad[m]);
      store<N>(l.treated_after_flows + j, on_art_sum);
      store<N>(l.eligible + j, elig);
      store<N>(l.eligible_mort_weighted + j, elig_mort);
    }
    // A group's deaths are shared over its single ages by their people living
    // with HIV; a group with nobody living with HIV loses nobody here. The
    // single-age entries of the lanes are one stretch when the lanes are of one
    // sex; the block across the sexes takes its lanes one by one.
    constexpr int skip = pAG - hAG;  // entries between the sexes' adult ages
    if (j + N <= hAG || j >= hAG) {
      const int a = j + (j >= hAG ? skip : 0);
      const V group_hiv = load<N>(l.pop_hiv + a);
      const V x = group_hiv > 0.0 ? deaths / group_hiv * group_hiv : V{};
      store<N>(l.pop_hiv_deaths + a, load<N>(l.pop_hiv_deaths + a) + x);
      store<N>(l.pop_total + a, load<N>(l.pop_total + a) - x);
      store<N>(l.pop_hiv + a, group_hiv - x);
    } else {
      for (int i = 0; i < N; ++i) {
        const int a = j + i + (j + i >= hAG ? skip : 0);
        const double group_hiv = l.pop_hiv[a];
        const double x = group_hiv > 0.0 ? deaths[i] / group_hiv * group_hiv : 0.0;
        l.pop_hiv_deaths[a] += x;
        l.pop_total[a] -= x;
        l.pop_hiv[a] = group_hiv - x;
      }
    }
  }
};

enum class PassKind { flows_untreated, flows, finish, finish_and_flows };

template <int W>
KESTOVA_LANE_INLINE void substep_pass_of(const AdultSubstepLanes &l, PassKind kind) {
  switch (kind) {
    case PassKind::flows_untreated:
      for_lane_blocks<W>(0, hLANES, SubstepPass<false, true, false>{l});
      break;
    case PassKind::flows: for_lane_blocks<W>(0, hLANES, SubstepPass<false, true, true>{l}); break;
    case PassKind::finish: for_lane_blocks<W>(0, hLANES, SubstepPass<true, false, true>{l}); break;
    case PassKind::finish_and_flows:
      for_lane_blocks<W>(0, hLANES, SubstepPass<true, true, true>{l});
      break;
  }
}

// The kernel takes its arguments by value: a local copy, which no store through
// the arrays can change, keeps the pointers and rates in registers. It is built
// with blocks as wide as the processor's vector registers: for AVX-512, AVX2 and
// the portable baseline, picked when the extension loads (or for the building
// machine's processor alone in a native build).
#if defined(KESTOVA_RUNTIME_VARIANTS)
#define KESTOVA_LANE_KERNEL(width, isa) __attribute__((target(isa))) void
#define KESTOVA_LANE_KERNELS(X) X(8, "avx512f") X(4, "avx2") X(2, "default")
#else
#define KESTOVA_LANE_KERNEL(width, isa) void
#if defined(__AVX512F__)
#define KESTOVA_LANE_KERNELS(X) X(8, "")
#elif defined(__AVX__)
#define KESTOVA_LANE_KERNELS(X) X(4, "")
#else
#define KESTOVA_LANE_KERNELS(X) X(2, "")
#endif
#endif

#define KESTOVA_SUBSTEP_KERNEL(width, isa)                                     \
  KESTOVA_LANE_KERNEL(width, isa) substep_pass(const AdultSubstepLanes l, PassKind kind) { \
    substep_pass_of<width>(l, kind);                                          \
  }
KESTOVA_LANE_KERNELS(KESTOVA_SUBSTEP_KERNEL)
#undef KESTOVA_SUBSTEP_KERNEL

}  // namespace

KESTOVA_VECTOR_CLONES void prepare_art_year(int t, const Pars &pars, Ws &ws) {
  const auto &ratio = pars.base.art.mortaility_time_rate_ratio;
  for (int m = ws.art_elig_cd4_start; m < hCD4; ++m) {
    for (int d = 0; d < hART; ++d) {
      const double r = ratio(d, t);
      const double *KESTOVA_RESTRICT rates = &ws.adult.art_mortality(0, d, m);
      double *KESTOVA_RESTRICT of_year = &ws.adult_sums.art_mortality_of_year(0, d, m);
      for (int j = 0; j < hLANES; ++j) of_year[j] = rates[j] * r;
    }
  }
}

AdultSubstepLanes adult_substep_lanes(int t, bool art, const Pars &pars, Ws &ws,
                                      const AdultSingleAges &ages) {
  const auto &opts = pars.base.options;
  const auto &art_pars = pars.base.art;
  auto &lanes = ws.adult;
  auto &sums = ws.adult_sums;
  // Untreated mortality in eligible stages is scaled by the untreated share of
  // the stage once treatment has begun.
  const bool scale_mortality =
      pars.base.natural_history.scale_cd4_mortality != 0 && t >= opts.ts_art_start;

  AdultSubstepLanes l{};
  l.dt = opts.dt;

  l.scale_from = scale_mortality ? ws.art_elig_cd4_start : hCD4;
  l.treated_from = ws.art_elig_cd4_start;
  if (art) {
    l.dropout_rate = art_pars.dropout(t);
    l.dropout = l.dropout_rate > 0.0;
    l.leave0 = 1.0 / art_pars.h_art_stage_dur(0);  // rate of moving on from stage 0
    l.leave1 = 1.0 / art_pars.h_art_stage_dur(1);
  }
  l.initiate_from = ws.art_elig_cd4_raw;
  l.per_year = 1.0 / opts.dt;
  l.hiv = lanes.next->hiv.data();
  l.treated = lanes.next->art.data();
  l.grad = lanes.grad.data();
  l.deaths_no_art = lanes.deaths_no_art.data();
  l.deaths_art = lanes.deaths_art.data();
  l.initiation = lanes.initiation.data();
  l.treated_after_flows = lanes.treated_after_flows.data();
  l.eligible = sums.eligible.data();
  l.eligible_mort_weighted = sums.eligible_mort_weighted.data();
  l.mortality = lanes.cd4_mortality.data();
  l.progression = lanes.cd4_progression.data();
  l.infection_share = lanes.cd4_initial_distribution.data();
  l.art_mortality = sums.art_mortality_of_year.data();
  l.new_infections = lanes.new_infections.data();
  l.start_total = sums.start_total.data();
  l.by_number = sums.by_number.data();
  l.by_mortality = sums.by_mortality.data();
  l.initiating = sums.initiating.data();
  l.pop_hiv = ages.hiv;
  l.pop_total = ages.total;
  l.pop_hiv_deaths = ages.hiv_deaths;
  return l;
}

void adult_substep_pass(const AdultSubstepLanes &l, bool art, bool finish, bool flows) {
  if (!art) {
    substep_pass(l, PassKind::flows_untreated);
  } else if (!flows) {
    substep_pass(l, PassKind::finish);
  } else {
    substep_pass(l, finish ? PassKind::finish_and_flows : PassKind::flows);
  }
}

void compute_art_initiations(int t, int hts, const Pars &pars, Ws &ws) {
  const auto &opts = pars.base.options;
  const double w = pars.base.art.initiation_mortality_weight;
  const int g_first = opts.hIDX_15PLUS;
  auto &sums = ws.adult_sums;
  for (int s = 0; s < NS; ++s) {
    compute_art_target(t, hts, s, pars, ws);
    const double E = ws.art_elig_total;
    const double Dm = ws.art_elig_mort_weighted;
    const bool initiate = g_first < hAG && ws.art_elig_cd4_raw < hCD4 && E > 0.0;
    // A share 1 - w of the initiations goes by eligible numbers, a share w by
    // expected untreated deaths; without expected deaths, all by numbers.
    const double total = initiate ? ws.art_initiations_total : 0.0;
    const double by_number = !initiate ? 0.0 : Dm != 0.0 ? (1.0 - w) / E : 1.0 / E;
    const double by_mortality = initiate && Dm != 0.0 ? w / Dm : 0.0;
    for (int g = 0; g < hAG; ++g) {
      const int j = g + hAG * s;
      sums.start_total(j) = total;
      sums.by_number(j) = by_number;
      sums.by_mortality(j) = by_mortality;
      sums.initiating(j) = initiate && g >= g_first ? 1.0 : 0.0;
    }
  }
}

namespace {

// The sum of the lane sums p[0, n) of one sex, folded in halves: each fold adds
// entry i + half to entry i for half = 64, 32, ..., 1, a fixed order, the same
// whichever vector width runs it. Only the first `len` entries can be other than
// zero, and adding a zero changes nothing (a lane sum counted up from +0 is never
// -0), so only those are added. Overwrites p.
KESTOVA_LANE_INLINE double fold_lane_sums(double *p, int n) {
  constexpr int width = 128;  // a power of two of at least hAG lanes
  static_assert(width >= hAG && (width & (width - 1)) == 0, "lane sums fold in halves");
  if (n <= 0) return 0.0;
  if (n == hAG && hAG == 66) {
    // All the lanes of a sex: the folds of 32 lanes and less on blocks of 8.
    using V = Lanes<8>;
    p[0] += p[64];
    p[1] += p[65];
    V x[8];
    for (int k = 0; k < 8; ++k) x[k] = load<8>(p + 8 * k);
    for (int k = 0; k < 4; ++k) x[k] = x[k] + x[k + 4];
    for (int k = 0; k < 2; ++k) x[k] = x[k] + x[k + 2];
    x[0] = x[0] + x[1];
    double r[8];
    store<8>(r, x[0]);
    for (int i = 0; i < 4; ++i) r[i] += r[i + 4];
    for (int i = 0; i < 2; ++i) r[i] += r[i + 2];
    return r[0] + r[1];
  }
  int len = n;
  for (int half = width / 2; half >= 1; half /= 2) {
    for (int i = 0; i < len - half; ++i) p[i] += p[i + half];
    if (len > half) len = half;
  }
  return p[0];
}

}  // namespace

KESTOVA_VECTOR_CLONES void compute_art_target(int t, int hts, int s, const Pars &pars, Ws &ws) {
  const auto &opts = pars.base.options;
  const auto &art = pars.base.art;
  const double dt = opts.dt;
  const int g_first = opts.hIDX_15PLUS;

  // Treated after this sub-step's other flows, and eligible untreated adults at
  // the start of the sub-step (and their expected deaths): summed by lane over
  // the CD4 stages by the sub-step's flows, here over the lanes of sex s in halves
  // (a fixed order, the same whichever vector width runs it).
  const int j_first = g_first + hAG * s;
  const int n = hAG - g_first;
  // The lane sums are scratch that the next pass sets again: they are folded in
  // place.
  double *treated_lanes = ws.adult.treated_after_flows.data() + j_first;
  double *eligible_lanes = ws.adult_sums.eligible.data() + j_first;
  double *weighted_lanes = ws.adult_sums.eligible_mort_weighted.data() + j_first;
  const double art_curr = fold_lane_sums(treated_lanes, n);
  const double art_elig_total = fold_lane_sums(eligible_lanes, n);
  const double art_elig_mort_weighted = fold_lane_sums(weighted_lanes, n);
  ws.art_curr = art_curr;
  ws.art_elig_total = art_elig_total;
  ws.art_elig_mort_weighted = art_elig_mort_weighted;

  // The inputs are reached at the middle of the year after theirs and
  // interpolated linearly in between.
  const double X = hts * dt;
  const double X0 = (hts - 1) * dt;
  const bool first_half = X < 0.5;
  const int y1 = first_half ? t - 2 : t - 1;
  const int y2 = first_half ? t - 1 : t;
  const double anchor = first_half ? 0.5 : 1.5;
  const double u1 = first_half ? 0.5 - X : 1.5 - X;
  const double u2 = first_half ? X + 0.5 : X - 0.5;
  const double a1 = art.adults_on_art(s, y1);
  const double a2 = art.adults_on_art(s, y2);
  const bool p1 = art.adults_on_art_is_percent(s, y1) != 0;
  const bool p2 = art.adults_on_art_is_percent(s, y2) != 0;
  const double C = ws.art_curr;
  const double E = ws.art_elig_total;

  if (p1 && p2) {
    ws.art_coverage_interp = u1 * a1 + u2 * a2;
    ws.art_target = ws.art_coverage_interp * (E + C);
  } else if (!p1 && !p2) {
    ws.art_target = u1 * a1 + u2 * a2;
  } else if (p2) {
    // From a number to a proportion: the coverage moves in a straight line
    // from its present value to reach the proportion at the anchor time.
    ws.art_coverage_curr = (E + C != 0.0) ? C / (E + C) : 0.0;
    ws.art_coverage_interp =
        ws.art_coverage_curr + dt * (a2 - ws.art_coverage_curr) / (anchor - X0);
    ws.art_target = ws.art_coverage_interp * (E + C);
  } else {
    // From a proportion to a number: the proportion counts as a number of
    // this sub-step's eligible and treated adults.
    ws.art_target = u1 * a1 * (E + C) + u2 * a2;
  }

  // Treatment is never stopped to meet a lower target.
  ws.art_initiations_total = ws.art_target > C ? ws.art_target - C : 0.0;
}

}  // namespace kestova
