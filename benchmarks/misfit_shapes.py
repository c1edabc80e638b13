"""Fits of four epidemics of known shape: coverage of the true incidence, the
disagreement warnings, the leave-one-out choice of model="auto", convergence. Not a test.

    PYTHONPATH=$PWD/python python benchmarks/misfit_shapes.py [--sets 3] [--steps N] [--models auto logistic]
        [--shapes peak rise resurgence small] [--draws 1000]

The shapes (total_rate, adults 15-49 per person-year, on the default scenario): a sharp
early peak (0.05 in 1993, falling to a tenth by 2005), a slow rise with no decline (to
0.016 in 2030), a resurgence after 2015 (a logistic rise and decline plus 0.02 more
from about 2018), a small epidemic (peak 0.004). Surveys of 3,000 people (15-24 and
25-49 by sex) every five years 1990-2025, ``--sets`` data sets each (seeds 1, 2, ...).
Printed per fit: seconds, the model (the one chosen for auto, with the elpd
differences), the share of informed years (1985-2025) whose true incidence lies in the
95 % band, whether the fit warned of disagreement or convergence, max R-hat, min ESS;
then the coverage pooled over the sets of each shape and model.
"""

from __future__ import annotations

import argparse
import time
import warnings
from typing import Any

import numpy as np

import kestova_tools as kt
from kestova_tools.calibration import LogisticIncidence, simulate_surveys
from kestova_tools.errors import ConvergenceWarning, DisagreementWarning

SURVEY_YEARS = range(1990, 2026, 5)
INFORMED = (1985, 2025)


def shapes(scenario: Any) -> dict[str, np.ndarray]:
    years = scenario["year"].values
    m = LogisticIncidence(years)
    resurgence = m.rate(m.theta_of(1991.0, 3.0, 0.03, 2003.0, 4.0, 0.1)) + 0.02 / (1 + np.exp(-(years - 2018.0) / 2.0))
    return {
        "peak": m.rate(m.theta_of(1988.0, 1.5, 0.06, 1996.0, 2.0, 0.1)),
        "rise": 0.016 / (1.0 + np.exp(-(years - 2005.0) / 8.0)) * (years >= 1975),
        "resurgence": resurgence,
        "small": m.rate(m.theta_of(1992.0, 3.0, 0.004, 2004.0, 4.0, 0.2)),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sets", type=int, default=3)
    parser.add_argument("--steps", type=int, default=None)
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--models", nargs="+", default=["auto"])
    parser.add_argument("--shapes", nargs="+", default=["peak", "rise", "resurgence", "small"])
    args = parser.parse_args()
    scenario = kt.default_scenario()
    years = scenario["year"].values
    informed = (years >= INFORMED[0]) & (years <= INFORMED[1])
    curves = shapes(scenario)
    pooled: dict[tuple[str, str], list[np.ndarray]] = {}
    for shape in args.shapes:
        truth = scenario.copy(deep=True)
        truth["total_rate"].values[:] = curves[shape]
        for s in range(1, args.sets + 1):
            table = simulate_surveys(truth, SURVEY_YEARS, n=3000, seed=s).drop(columns="true_prevalence")
            for model in args.models:
                t0 = time.perf_counter()
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    f = kt.fit(scenario, table, model=model, seed=s, steps=args.steps, draws=args.draws,
                               progress=False)
                lo, hi = np.quantile(f.incidence.values, [0.025, 0.975], axis=0)
                inside = ((curves[shape] >= lo) & (curves[shape] <= hi))[informed]
                pooled.setdefault((shape, model), []).append(inside)
                kinds = sorted({w.category.__name__ for w in caught})
                other = [str(w.message)[:120] for w in caught
                         if not issubclass(w.category, (ConvergenceWarning, DisagreementWarning))]
                choice = f.diagnostics.attrs.get("model_choice", f.model)
                print(f"{shape:<10} set {s} {model:<12} {time.perf_counter() - t0:6.1f} s  {choice}; "
                      f"covered {inside.mean():.2f}; warnings {kinds or 'none'} {other or ''}; "
                      f"max R-hat {float(f.diagnostics['rhat'].max()):.3f}, min ESS "
                      f"{float(f.diagnostics['ess'].min()):.0f}, steps {f.diagnostics.attrs['steps']}", flush=True)
    for (shape, model), inside in pooled.items():
        print(f"pooled {shape:<10} {model:<12} covered {np.concatenate(inside).mean():.3f} "
              f"of {sum(i.size for i in inside)} informed years")


if __name__ == "__main__":
    main()
