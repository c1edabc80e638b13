"""Coverage of the fitted age and sex pattern of incidence on data simulated from a known
pattern. Not a test (tests/test_calibration_pattern.py fits one short data set).

    PYTHONPATH=python nice python benchmarks/coverage_pattern.py [--sets 6] [--steps 600]

The truth: the default scenario with the logistic curve of benchmarks/coverage_fit.py
and the pattern of :data:`TRUE_PATTERN` (female to male ratio 3 in 2005 falling by a
fifth a decade, men's incidence peaking at 32 and women's at 20), written into
``relative_risk_age`` and ``relative_risk_sex`` by the fit's own form. The data: a
survey every five years from 1990 to 2025 of 12,000 people, by sex in the seven
five-year groups 15-19 to 45-49 (a fourteenth of the people each), binomial sampling
error from the set's seed. The fit: the logistic model, ``pattern="auto"`` (which fits
the pattern on such data), ``--walkers`` x ``--steps`` without longer chains.
Reported: for every data set whether the 95 % intervals of the ratio in 2005 and of
the two peak ages cover the truth, the fit's largest R-hat, and the share covered
pooled over the sets and the three quantities (done when it reaches 90 %).
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np

import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning, DisagreementWarning, LogisticIncidence, simulate_surveys
from kestova_tools.calibration.pattern import AgeSexPattern

TRUE_CURVE = dict(rise_year=1991.0, rise_width=3.0, level=0.03, decline_year=2003.0, decline_width=4.0,
                  floor=0.1)
TRUE_PATTERN = dict(sex_ratio=3.0, sex_ratio_change=0.8, peak_age_male=32.0, spread_male=0.45,
                    peak_age_female=20.0, spread_female=0.5)
CHECKED = ("sex_ratio", "peak_age_male", "peak_age_female")
SURVEY_YEARS = range(1990, 2026, 5)
GROUPS = tuple((sex, a, a + 4, 1 / 14) for sex in ("female", "male") for a in range(15, 50, 5))


def truth() -> object:
    scenario = kt.default_scenario()
    years = scenario["year"].values
    curve, pattern = LogisticIncidence(years), AgeSexPattern(years)
    true = scenario.copy(deep=True)
    true["total_rate"].values[:] = curve.rate(curve.theta_of(**TRUE_CURVE))
    age, ratio = pattern.arrays(pattern.theta_of(**TRUE_PATTERN))
    true["relative_risk_age"].values[:] = age
    true["relative_risk_sex"].values[:] = ratio
    return true


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sets", type=int, default=6)
    parser.add_argument("--walkers", type=int, default=26)
    parser.add_argument("--steps", type=int, default=600)
    parser.add_argument("--draws", type=int, default=400)
    args = parser.parse_args()
    true = truth()
    scenario = kt.default_scenario()
    covered: list[bool] = []
    print(f"{'set':>3}  " + "  ".join(f"{n + ' [95%]':>28}" for n in CHECKED) + "  max R-hat  seconds")
    for seed in range(args.sets):
        data = simulate_surveys(true, SURVEY_YEARS, n=12000, seed=100 + seed, groups=GROUPS)
        t0 = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            warnings.simplefilter("ignore", DisagreementWarning)
            f = kt.fit(scenario, data.drop(columns="true_prevalence"), walkers=args.walkers, steps=args.steps,
                       draws=args.draws, seed=seed, progress=False)
        seconds = time.perf_counter() - t0
        table = f.pattern()
        assert table is not None, "auto did not fit the pattern on five-year groups of both sexes"
        cells = []
        for name in CHECKED:
            r = table.loc[name]
            inside = bool(r["lower"] <= TRUE_PATTERN[name] <= r["upper"])
            covered.append(inside)
            cells.append(f"{r['median']:6.2f} [{r['lower']:6.2f}-{r['upper']:6.2f}] {'in ' if inside else 'OUT'}")
        print(f"{seed:>3}  " + "  ".join(f"{c:>28}" for c in cells)
              + f"  {float(f.diagnostics['rhat'].max()):9.3f}  {seconds:7.0f}", flush=True)
    share = float(np.mean(covered))
    print(f"pooled: {sum(covered)} of {len(covered)} intervals cover the truth ({100 * share:.0f} %) over "
          f"{args.sets} data sets; target >= 90 %")


if __name__ == "__main__":
    main()
