"""Coverage of a transmission fit on data simulated from a known transmission rate.
Not a test.

    PYTHONPATH=python python benchmarks/coverage_transmission.py [--seeds 4] [--steps N]

The truth: the default scenario with incidence driven by transmission, r(t) a
logistic on the log scale from 0.25 a year to 0.35 of that (change centred on 1996,
width 3 years), a seed of 2e-4 in 1975. The data: surveys of 5,000 people every five
years from 1990 to 2025 (women and men aged 15-24 and 25-49), binomial sampling error
from the seed. The fit: ``model="transmission"``, default settings (24 walkers x 1280
steps, 1000 draws). Reported for each data set and pooled over them: the share of the
informed years (five years before the first survey to the last) whose true r(t), and
whose true new infections (all ages), lie inside the fit's 95 % interval (done when
the pooled shares reach 90 %).
"""

from __future__ import annotations

import argparse
import time
import warnings

import numpy as np

import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning, simulate_surveys
from kestova_tools.calibration.transmission import TransmissionIncidence

THETA = np.array([np.log(0.25), np.log(0.35), 1996.0, np.log(3.0), np.log(2e-4)])
SURVEY_YEARS = range(1990, 2026, 5)


def truth() -> tuple[object, np.ndarray, np.ndarray]:
    """The input-driven parameter set of the true epidemic, its r(t) and new infections."""
    scenario = kt.default_scenario()
    model = TransmissionIncidence(scenario["year"].values)
    proj = kt.Projection(scenario)
    model.apply(proj, THETA)
    out = proj.run()
    true = scenario.copy(deep=True)
    true["total_rate"].values[:] = out["total_rate"]
    ind = proj.indicators(out)
    return true, model.rate(THETA), ind["new_infections_adult"] + ind["new_infections_child"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=4, help="data sets simulated (seeds 1..N)")
    parser.add_argument("--first-seed", type=int, default=1)
    parser.add_argument("--steps", type=int, default=None, help="steps of every walker (default: the fit's)")
    args = parser.parse_args()
    true, rate, infections = truth()
    base = kt.default_scenario()
    years = base["year"].values
    informed = (years >= SURVEY_YEARS[0] - 5) & (years <= SURVEY_YEARS[-1])
    model = TransmissionIncidence(years)
    shares: dict[str, list[float]] = {"r(t)": [], "new infections": []}
    for seed in range(args.first_seed, args.first_seed + args.seeds):
        table = simulate_surveys(true, SURVEY_YEARS, n=5000, seed=seed).drop(columns="true_prevalence")
        t = time.perf_counter()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ConvergenceWarning)
            warnings.simplefilter("ignore", RuntimeWarning)
            f = kt.fit(base, table, model="transmission", seed=seed, steps=args.steps, progress=False)
        rates = np.array([model.rate(s[: model.ndim]) for s in f.samples.values])
        lo, hi = np.quantile(rates, [0.025, 0.975], axis=0)
        q = f.estimate_quantiles.sel(estimate="new_infections")
        cases = {"r(t)": (rate, lo, hi),
                 "new infections": (infections, q.sel(quantile=0.025).values, q.sel(quantile=0.975).values)}
        words = []
        for name, (value, low, high) in cases.items():
            inside = (value >= low) & (value <= high)
            shares[name].append(float(inside[informed].mean()))
            missed = [int(y) for y in years[informed & ~inside]]
            words.append(f"{name} covered in {100 * shares[name][-1]:.1f}% of the informed years "
                         f"(missed: {missed or 'none'})")
        note = "; ".join(str(w.message) for w in caught if issubclass(w.category, ConvergenceWarning))
        print(f"data seed {seed}: " + "; ".join(words) + f"; {time.perf_counter() - t:.0f} s; max R-hat "
              f"{float(f.diagnostics['rhat'].max()):.3f}, min ESS {float(f.diagnostics['ess'].min()):.0f}"
              f"{'; ' + note if note else ''}", flush=True)
    print(f"pooled over the {args.seeds} data sets: " + ", ".join(
        f"{name} {100 * float(np.mean(v)):.1f}%" for name, v in shares.items()) + " of the informed years covered")


if __name__ == "__main__":
    main()
