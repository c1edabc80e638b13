"""Times the model on a reference parameter set (or the default scenario when the
toolkit provides one) and prints medians. Not a test.

    python benchmarks/bench_run.py [--repeat N] [--case NAME]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import kestova  # noqa: E402
from model_inputs import build_parameters, build_state, load_inputs, zero_state_arrays  # noqa: E402


def median_seconds(fn, repeat: int) -> tuple[float, float]:
    """Median wall-clock time and median CPU time of this process per call. On a
    busy machine the CPU time is the steadier figure."""
    fn()  # warm up
    wall, cpu = [], []
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    return statistics.median(wall), statistics.median(cpu)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=200)
    parser.add_argument("--case", default="generalised_epidemic")
    args = parser.parse_args()

    inputs = load_inputs(args.case)
    inputs["options/hts_per_year"] = np.int64(10)
    params = build_parameters(inputs)
    years = 61
    every_step = list(range(years))

    curr = build_state(zero_state_arrays())
    kestova.set_initial_state_cpp(curr, params)
    next_arrays = zero_state_arrays()
    nxt = build_state(next_arrays)

    def one_year():
        for a in next_arrays.values():
            a.fill(0.0)
        kestova.project_single_year_cpp(35, params, curr, nxt)

    rows = [
        ("run_model_cpp, 61 steps, every step saved", lambda: kestova.run_model_cpp(params, years, every_step)),
        ("run_model_cpp, 61 steps, last step saved", lambda: kestova.run_model_cpp(params, years, [years - 1])),
        ("project_single_year_cpp, one year", one_year),
        ("Parameters from arrays", lambda: build_parameters(inputs)),
        ("State from arrays", lambda: build_state(next_arrays)),
    ]
    print(f"case {args.case}, hts_per_year 10, median of {args.repeat} runs")
    print(f"  {'':<45} {'wall ms':>9} {'cpu ms':>9}")
    for label, fn in rows:
        wall, cpu = median_seconds(fn, args.repeat)
        print(f"  {label:<45} {wall * 1e3:9.3f} {cpu * 1e3:9.3f}")


if __name__ == "__main__":
    main()
