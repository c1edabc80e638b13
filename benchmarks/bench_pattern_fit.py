"""The cost of fitting the age and sex pattern: the shipped example fitted at the default
settings with ``pattern="fixed"`` and ``pattern="fit"``, one after the other in this
process. Not a test.

    PYTHONPATH=python nice python benchmarks/bench_pattern_fit.py

Prints for each: the parameters, the evaluations of the posterior, the wall and
processor seconds, the rounds of longer chains, the largest R-hat and the smallest
effective sample size, the load average before the fit.
"""

from __future__ import annotations

import os
import time
import warnings
from pathlib import Path

import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "survey-prevalence.csv"


def main() -> None:
    scenario = kt.default_scenario()
    for pattern in ("fixed", "fit"):
        load = os.getloadavg()[0]
        wall, cpu = time.perf_counter(), time.process_time()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            f = kt.fit(scenario, EXAMPLE, pattern=pattern, seed=0, progress=False)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        d = f.diagnostics
        print(f"pattern={pattern}: {f.samples.sizes['parameter']} parameters, {d.attrs['evaluations']} "
              f"evaluations, {wall:.1f} s wall, {cpu:.1f} s processor ({1000 * cpu / d.attrs['evaluations']:.2f} "
              f"ms an evaluation), {d.attrs['walkers']} walkers x {d.attrs['steps']} steps, {d.attrs['rounds']} "
              f"rounds of longer chains, max R-hat {float(d['rhat'].max()):.3f}, min ESS "
              f"{float(d['ess'].min()):.0f}, load {load:.1f}", flush=True)


if __name__ == "__main__":
    main()
