"""Times a projection with incidence driven by transmission against the bare run of
the same years on the default scenario, runs taken in turns, and prints medians and
their ratio. Not a test.

    python benchmarks/bench_transmission.py [--repeat N]

Rows: the extension's two runs (every step saved, last step saved), and the
toolkit's Projection.run with and without transmission inputs (every step saved),
which adds the building of the engine's record of the inputs for a run.
"""

from __future__ import annotations

import argparse
import statistics
import time

import kestova
import kestova_tools as kt
import numpy as np


def in_turns(fns: dict[str, object], repeat: int) -> dict[str, float]:
    """Median CPU seconds of each callable, the callables run in turns."""
    for fn in fns.values():
        fn()  # warm up
    times: dict[str, list[float]] = {name: [] for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            start = time.process_time()
            fn()
            times[name].append(time.process_time() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=200)
    args = parser.parse_args()

    proj = kt.Projection(kt.default_scenario())
    n = proj.n_years
    inputs = kt.TransmissionInputs(np.full(n, 0.25), seed_year=1975, seed_rate=1e-4)
    record = inputs.for_years(proj.years)
    params = proj.parameters
    every, last = list(range(n)), [n - 1]
    medians = in_turns({
        "bare, every step": lambda: kestova.run_model_cpp(params, n, every),
        "transmission, every step": lambda: kestova.run_model_transmission_cpp(params, record, n, every),
        "bare, last step": lambda: kestova.run_model_cpp(params, n, last),
        "transmission, last step": lambda: kestova.run_model_transmission_cpp(params, record, n, last),
        "Projection.run, bare": lambda: proj.run(),
        "Projection.run, transmission": lambda: proj.run(transmission=inputs),
    }, args.repeat)
    print(f"default scenario, {n} steps, hts_per_year {params.base.options.hts_per_year}, "
          f"median cpu ms of {args.repeat} runs in turns")
    for name, seconds in medians.items():
        print(f"  {name:<32} {seconds * 1e3:8.3f}")
    for bare, driven in (("bare, every step", "transmission, every step"),
                         ("bare, last step", "transmission, last step"),
                         ("Projection.run, bare", "Projection.run, transmission")):
        print(f"  ratio {driven} / {bare}: {medians[driven] / medians[bare]:.3f}")


if __name__ == "__main__":
    main()
