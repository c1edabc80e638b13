"""Infections averted by 20 points more treatment, with 95 % intervals, for the shipped
example and a bundled country, both fitted under the transmission model. Not a test
(the test suite runs a short fit of the example).

    PYTHONPATH=python python benchmarks/scenarios_done_when.py [--steps N] [--draws 1000]

1. The default scenario fitted to examples/survey-prevalence.csv.
2. Malawi (``kt.country_scenario("Malawi", programme="examples/country-tables/programme.csv")``)
   fitted to surveys simulated from its own parameter set (5,000 people every five years
   1995-2025, seed 1).

Each fit is projected with an unchanged alternative and a treatment coverage 20
percentage points above the baseline's from 2020; the infections and HIV deaths averted
2020-2030 are printed: done when the unchanged alternative's are exactly zero and the
rise's 95 % intervals exclude zero.
"""

from __future__ import annotations

import argparse
import time
import warnings
from pathlib import Path

import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning, simulate_surveys

ROOT = Path(__file__).resolve().parents[1]
ALTERNATIVES = [kt.Scenario("unchanged"), kt.Scenario("20 points more treatment", coverage_rise=20, from_year=2020)]


def report(label: str, parameters: object, data: object, steps: int | None, draws: int,
           figure: Path | None = None) -> None:
    t = time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConvergenceWarning)
        warnings.simplefilter("ignore", RuntimeWarning)
        f = kt.fit(parameters, data, model="transmission", steps=steps, draws=draws, seed=0, progress=False)
    c = f.project(ALTERNATIVES, period=(2020, 2030))
    if figure is not None:
        c.plot(figure, title=f"What if treatment coverage rose 20 points from 2020? ({label}, transmission fit)")
    table = c.averted.set_index(["scenario", "averted"])
    unchanged = table.loc["unchanged", ["median", "lower", "upper"]].to_numpy()
    rise = table.loc["20 points more treatment"]
    note = "; ".join(str(w.message) for w in caught if issubclass(w.category, ConvergenceWarning))
    print(f"{label}: fit {f.diagnostics.attrs['seconds']:.0f} s, max R-hat {float(f.diagnostics['rhat'].max()):.3f}"
          f"{'; ' + note if note else ''}; {time.perf_counter() - t:.0f} s in all")
    print(c.averted.to_string(index=False))
    print(f"  unchanged exactly zero: {bool((unchanged == 0).all())}; rise's intervals exclude zero: "
          f"{bool((rise['lower'] > 0).all())}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=None)
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--figure", type=Path, default=None, help="the example's figure (PNG)")
    args = parser.parse_args()
    report("shipped example", kt.default_scenario(), ROOT / "examples" / "survey-prevalence.csv", args.steps,
           args.draws, args.figure)
    malawi = kt.country_scenario("Malawi", programme=ROOT / "examples" / "country-tables" / "programme.csv")
    surveys = simulate_surveys(malawi, range(1995, 2026, 5), n=5000, seed=1).drop(columns="true_prevalence")
    report("Malawi, simulated surveys", malawi, surveys, args.steps, args.draws)


if __name__ == "__main__":
    main()
