"""Times the model on the built-in default scenario (or a reference parameter set)
and prints medians. Not a test.

    python benchmarks/bench_run.py [--repeat N] [--case NAME]

Rows: a whole run with every step saved and with only the last step saved, one
projected year, building the extension's Parameters and State objects from arrays,
the cost of a call apart from the projection itself: argument conversion and
set-up (a call that projects no year) and result export (every step saved against
the last step saved), as shares of a run with every step saved; and, as the floor
of the export, the time to fill a buffer the size of every step's results; and
the run split into a part that does not depend on the number of sub-steps a year
(the yearly steps) and a part per sub-step-per-year, from a straight-line fit of
the run time (last step saved) over 1, 2, 5, 10 and 20 sub-steps a year, runs
taken in turns.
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


def default_inputs() -> dict:
    """The default scenario's arrays, keyed "group/field" as build_parameters takes them."""
    from kestova_tools.schema import FIELDS
    from kestova_tools.inputs.scenario import default_arrays

    values = default_arrays()
    inputs = {}
    for field in FIELDS:
        value = np.asarray(values[field.name])
        inputs[f"{field.group}/{field.name}"] = (
            value[()] if field.is_scalar else value.astype(np.dtype(field.dtype), order="F")
        )
    return inputs


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=200)
    parser.add_argument("--case", default="default", help="'default' or a reference case name")
    args = parser.parse_args()

    inputs = default_inputs() if args.case == "default" else load_inputs(args.case)
    if args.case != "default":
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
        (f"run_model_cpp, {years} steps, every step saved", lambda: kestova.run_model_cpp(params, years, every_step)),
        (f"run_model_cpp, {years} steps, last step saved", lambda: kestova.run_model_cpp(params, years, [years - 1])),
        ("run_model_cpp, no year projected", lambda: kestova.run_model_cpp(params, 1, [])),
        ("project_single_year_cpp, one year", one_year),
    ]
    rows.append(("Parameters from arrays", lambda: build_parameters(inputs)))
    rows.append(("State from arrays", lambda: build_state(next_arrays)))
    # What writing the results of a run with every step saved costs at the least:
    # filling a buffer of their size, already in memory, once.
    result_bytes = sum(a.nbytes for a in kestova.run_model_cpp(params, years, every_step).values())
    result_memory = np.zeros(result_bytes // 8)
    rows.append((f"filling {result_bytes / 1e6:.1f} MB (every step's results)", lambda: result_memory.fill(1.0)))

    print(f"case {args.case}, hts_per_year {params.base.options.hts_per_year}, median of {args.repeat} runs")
    print(f"  {'':<45} {'wall ms':>9} {'cpu ms':>9}")
    for label, fn in rows:
        wall_s, cpu_s = median_seconds(fn, args.repeat)
        print(f"  {label:<45} {wall_s * 1e3:9.3f} {cpu_s * 1e3:9.3f}")
    # The export share from runs taken in turns, so that both see the same load.
    every_fn, last_fn, call_fn = (fn for _, fn in rows[:3])
    every_t, export_t, call_t = [], [], []
    for _ in range(args.repeat):
        times = []
        for fn in (every_fn, last_fn, call_fn):
            start = time.process_time()
            fn()
            times.append(time.process_time() - start)
        every_t.append(times[0])
        export_t.append(times[0] - times[1])
        call_t.append(times[2])
    every = statistics.median(every_t)
    print(f"  share of a run with every step saved (runs in turns): "
          f"result export {max(statistics.median(export_t), 0.0) / every:.1%}, "
          f"argument conversion and set-up {statistics.median(call_t) / every:.1%}")

    fixed, per_substep, medians = substep_fit(inputs, years, args.repeat)
    hts = int(params.base.options.hts_per_year)
    print("  straight-line fit of a run with the last step saved over the sub-steps a year "
          "(runs in turns, cpu ms):")
    print("    " + ", ".join(f"{n}: {t * 1e3:.3f}" for n, t in medians.items()))
    print(f"    fixed part {fixed * 1e3:.3f} ms + {per_substep * 1e3:.4f} ms per sub-step-per-year; "
          f"at {hts} a year: fixed {fixed * 1e3:.3f} ms, sub-steps {hts * per_substep * 1e3:.3f} ms")


SUBSTEPS_FIT = (1, 2, 5, 10, 20)


def substep_fit(inputs: dict, years: int, repeat: int) -> tuple[float, float, dict[int, float]]:
    """Least-squares line through the median CPU times of runs (last step saved)
    at each number of sub-steps a year in SUBSTEPS_FIT, taken in turns: the
    intercept (the yearly part), the slope (per sub-step-per-year) and the medians."""
    runs = {}
    for n in SUBSTEPS_FIT:
        params = build_parameters({**inputs, "options/hts_per_year": np.int64(n)})
        runs[n] = (lambda p: lambda: kestova.run_model_cpp(p, years, [years - 1]))(params)
        runs[n]()  # warm up
    times = {n: [] for n in SUBSTEPS_FIT}
    for _ in range(repeat):
        for n, fn in runs.items():
            start = time.process_time()
            fn()
            times[n].append(time.process_time() - start)
    medians = {n: statistics.median(t) for n, t in times.items()}
    xs, ys = list(medians), list(medians.values())
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    return my - slope * mx, slope, medians


if __name__ == "__main__":
    main()
