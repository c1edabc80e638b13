"""Cost of a fit: one evaluation of the log posterior against a bare
``kestova.run_model_cpp`` of the same parameter set, and the wall time of the example
fit (examples/survey-prevalence.csv, logistic model, default settings) in this process
and on a local cluster of two workers. Not a test.

    PYTHONPATH=python python benchmarks/bench_fit.py [--evals 300] [--rounds 2] [--no-fits]

The evaluations are timed in interleaved rounds (bare run saving every step, bare run
saving only the data years, one log-posterior evaluation), medians over every call.
The fits alternate serial / two workers, ``--rounds`` times each; the two-worker time
includes starting and stopping the cluster. The load average is printed: the machine
is shared, and other processes take cores from the fit.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import warnings
from pathlib import Path

import numpy as np

import kestova
import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning, Posterior, incidence_model, read_data
from kestova_tools.parameters import to_parameters

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "survey-prevalence.csv"


def load() -> str:
    return "/".join(f"{x:.2f}" for x in os.getloadavg())


def evaluations(n: int) -> None:
    scenario = kt.default_scenario()
    years = scenario["year"].values
    data = read_data(EXAMPLE, years)
    post = Posterior(scenario, data, incidence_model("logistic", years))
    theta = post.initial()
    params = to_parameters(scenario)
    all_steps = list(range(years.size))
    data_steps = [int(y - years[0]) for y in post.save_years]
    timings: dict[str, list[float]] = {"bare run, every step saved": [], "bare run, data years saved": [],
                                       "log posterior": []}
    calls = [
        ("bare run, every step saved", lambda: kestova.run_model_cpp(params, years.size, all_steps)),
        ("bare run, data years saved", lambda: kestova.run_model_cpp(params, years.size, data_steps)),
        ("log posterior", lambda: post(theta)),
    ]
    for fn in calls:  # warm up
        fn[1]()
    for _ in range(n):
        for name, fn in calls:
            t = time.perf_counter()
            fn()
            timings[name].append(time.perf_counter() - t)
    med = {k: statistics.median(v) for k, v in timings.items()}
    print(f"one evaluation ({n} interleaved rounds, medians; load {load()}):")
    for k, v in med.items():
        print(f"  {k:<28} {v * 1e3:7.3f} ms")
    print(f"  log posterior / bare run (every step)  {med['log posterior'] / med['bare run, every step saved']:.3f}")
    print(f"  log posterior / bare run (data years)  {med['log posterior'] / med['bare run, data years saved']:.3f}")


def fits(rounds: int) -> None:
    scenario = kt.default_scenario()
    times: dict[int, list[float]] = {0: [], 2: []}
    samples: dict[int, np.ndarray] = {}
    for r in range(rounds):
        for workers in (0, 2):
            before = load()
            t = time.perf_counter()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", ConvergenceWarning)
                f = kt.fit(scenario, EXAMPLE, seed=0, workers=workers, progress=False)
            wall = time.perf_counter() - t
            times[workers].append(wall)
            samples.setdefault(workers, f.samples.values)
            d = f.diagnostics.attrs
            note = "; ".join(str(w.message) for w in caught) or "converged"
            print(f"  round {r + 1}, {'serial   ' if workers == 0 else '2 workers'}: {wall:6.1f} s wall "
                  f"(sampling {d['sampling_seconds']:.1f} s, {d['evaluations']} evaluations; "
                  f"load {before} -> {load()}); max R-hat {float(f.diagnostics['rhat'].max()):.3f}, "
                  f"min ESS {float(f.diagnostics['ess'].min()):.0f}; {note}", flush=True)
    serial, two = statistics.median(times[0]), statistics.median(times[2])
    print(f"example fit, medians: serial {serial:.1f} s, two workers {two:.1f} s, speed-up {serial / two:.2f}")
    print(f"serial and two-worker draws bitwise equal: {np.array_equal(samples[0], samples[2])}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--evals", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--no-fits", action="store_true")
    args = parser.parse_args()
    evaluations(args.evals)
    if not args.no_fits:
        fits(args.rounds)


if __name__ == "__main__":
    main()
