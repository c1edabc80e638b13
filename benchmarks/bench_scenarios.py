"""Times what-if scenarios and the fit they start from. Not a test.

    PYTHONPATH=python python benchmarks/bench_scenarios.py [--steps 1280] [--draws 1000]

1. A fit of the example surveys under the transmission model against the logistic
   curve's fit, the same walkers and steps (default: the fit's own, 24 x 1280), CPU
   seconds of each and their ratio (the transmission model's posterior has one
   parameter fewer; its runs cost what a bare run costs).
2. A comparison of a baseline and 3 alternatives (unchanged, 20 points more
   treatment from 2020, a lower transmission rate from 2020) over ``--draws``
   posterior draws of a transmission fit, on one core in this process: CPU seconds
   and per run.
"""

from __future__ import annotations

import argparse
import time
import warnings
from pathlib import Path

import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "survey-prevalence.csv"


def timed_fit(model: str, steps: int | None, draws: int) -> tuple[float, kt.Fit]:
    start = time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        warnings.simplefilter("ignore", RuntimeWarning)
        f = kt.fit(kt.default_scenario(), EXAMPLE, model=model, draws=draws, steps=steps, seed=0, progress=False)
    return time.process_time() - start, f


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=None, help="steps of every walker (default: the fit's)")
    parser.add_argument("--draws", type=int, default=1000)
    args = parser.parse_args()
    fits, cpu_of = {}, {}
    for model in ("logistic", "transmission"):
        seconds, fits[model] = timed_fit(model, args.steps, args.draws)
        cpu_of[model] = seconds
        d = fits[model].diagnostics.attrs
        print(f"fit, {model}: {seconds:.1f} s CPU ({d['walkers']} walkers x {d['steps']} steps, "
              f"{d['evaluations']} evaluations, sampling {d['sampling_seconds']:.1f} s wall)", flush=True)
    print(f"ratio transmission / logistic: {cpu_of['transmission'] / cpu_of['logistic']:.2f} CPU, "
          f"{fits['transmission'].diagnostics.attrs['evaluations'] / fits['logistic'].diagnostics.attrs['evaluations']:.2f}"
          " evaluations")
    f = fits["transmission"]
    alternatives = [kt.Scenario("unchanged"), kt.Scenario("20 points more treatment", coverage_rise=20, from_year=2020),
                    kt.Scenario("r(t) x 0.8", rate_factor=0.8, from_year=2020)]
    start, wall = time.process_time(), time.perf_counter()
    c = f.project(alternatives)
    cpu, wall = time.process_time() - start, time.perf_counter() - wall
    runs = c.results.sizes["draw"] * c.results.sizes["scenario"]
    print(f"scenarios: baseline + {len(alternatives)} alternatives x {c.results.sizes['draw']} draws = {runs} runs "
          f"in {cpu:.2f} s CPU ({wall:.2f} s wall), {1000 * cpu / runs:.2f} ms a run")
    print(c.averted.to_string(index=False))


if __name__ == "__main__":
    main()
