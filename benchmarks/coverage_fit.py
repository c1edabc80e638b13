"""Coverage of a fit on data simulated from a known incidence curve. Not a test (the
test suite runs a shorter version of it).

    PYTHONPATH=python python benchmarks/coverage_fit.py [--seeds 1] [--workers 0]

The truth: the default scenario with another logistic curve (rise centred on 1991,
width 3 years, level 3 % a year, decline centred on 2003, width 4 years, floor 10 %).
The data: surveys of 5,000 people every five years from 1990 to 2025 (women and men
aged 15-24 and 25-49, 20 % / 30 % of the people tested each), binomial sampling error
from the seed. The fit: default settings (logistic model, 24 walkers x 1280 steps,
1000 draws). Reported: the share of the years the surveys inform (from five years
before the first survey to the last) whose true incidence lies inside the fit's 95 %
interval, for each data set and pooled over them (done when the pooled share reaches
90 %: even a true curve drawn from a data set's own posterior falls outside its 95 %
band in more than a tenth of the years for about one data set in six, as the years
of a curve miss together), and the agreement of the fitted prevalence
with the data (``Fit.agreement``): the observations whose fitted median lies outside
their 95 % interval, against the number sampling error alone explains, and those whose
fitted 95 % interval does not meet theirs.
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np

import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning, LogisticIncidence, simulate_surveys

TRUE_CURVE = dict(rise_year=1991.0, rise_width=3.0, level=0.03, decline_year=2003.0, decline_width=4.0,
                  floor=0.1)
SURVEY_YEARS = range(1990, 2026, 5)


def truth() -> tuple[object, np.ndarray]:
    scenario = kt.default_scenario()
    model = LogisticIncidence(scenario["year"].values)
    rate = model.rate(model.theta_of(**TRUE_CURVE))
    true = scenario.copy(deep=True)
    true["total_rate"].values[:] = rate
    return true, rate


def coverage(fit: kt.Fit, rate: np.ndarray) -> tuple[float, list[int], float]:
    """(share of the informed years whose true incidence is inside the 95 % interval, the
    years missed, the share of the posterior's own draws that, taken as the truth, would
    be inside it in fewer than 90 % of those years)."""
    years = fit.incidence["year"].values
    informed = (years >= SURVEY_YEARS[0] - 5) & (years <= SURVEY_YEARS[-1])
    draws = fit.incidence.values
    lo, hi = np.quantile(draws, [0.025, 0.975], axis=0)
    inside = (rate >= lo) & (rate <= hi)
    each = ((draws >= lo) & (draws <= hi))[:, informed].mean(axis=1)
    return (float(inside[informed].mean()), [int(y) for y in years[informed & ~inside]],
            float(np.mean(each < 0.9)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=1, help="data sets simulated (seeds 1..N)")
    parser.add_argument("--first-seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=0)
    parser.add_argument("--steps", type=int, default=None, help="steps of every walker (default: the fit's)")
    args = parser.parse_args()
    true, rate = truth()
    shares = []
    for seed in range(args.first_seed, args.first_seed + args.seeds):
        table = simulate_surveys(true, SURVEY_YEARS, n=5000, seed=seed).drop(columns="true_prevalence")
        t = time.perf_counter()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ConvergenceWarning)
            fit = kt.fit(kt.default_scenario(), table, seed=seed, workers=args.workers, steps=args.steps,
                         progress=False)
        share, missed, own = coverage(fit, rate)
        shares.append(share)
        a = fit.agreement
        note = "; ".join(str(w.message) for w in caught) or "no convergence warning"
        print(f"data seed {seed}: incidence 95% interval covers the truth in {100 * share:.1f}% of the "
              f"informed years (missed: {missed or 'none'}; its own draws as the truth: "
              f"{100 * own:.0f}% of them below 90%); fitted median outside the data's 95% "
              f"interval for {a.outside} of {a.rows} observations (sampling error explains up to "
              f"{a.allowed}: {'agrees' if a.agrees else 'DISAGREES'}), fitted interval apart from the "
              f"data's for {a.apart}; {time.perf_counter() - t:.0f} s; max R-hat "
              f"{float(fit.diagnostics['rhat'].max()):.3f}, min ESS {float(fit.diagnostics['ess'].min()):.0f}; "
              f"{note}", flush=True)
    print(f"pooled over the {len(shares)} data sets: {100 * float(np.mean(shares)):.1f}% of the informed years covered")


if __name__ == "__main__":
    main()
