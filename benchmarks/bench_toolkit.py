"""What the toolkit costs on top of the engine: every toolkit call of the default scenario
timed against a bare ``kestova.run_model_cpp`` of the same parameter set (every step
saved), in one run. Not a test.

    python benchmarks/bench_toolkit.py [--rounds 30] [--draws 20] [--file-rounds 5] [--cli-rounds 5] [--no-cli]

The calls are taken in turns, round after round (one call of each per round, the batch
draws as one batch of --draws), so that a slow spell of this shared machine falls on all
of them alike. For each call the script prints the median time over the rounds, the
ratio of that median to the bare run's median and the median of the per-round ratios,
and the target ratio. Writing the results file is timed three ways (the library, the
command's raw arrays and xarray's own writer). The command line is timed as whole processes (``kestova-run
--help`` and ``kestova-run --no-figure`` of the default scenario), also in turns.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import xarray as xr

import kestova
import kestova_tools as kt
from kestova_tools.workflows import batch


def seconds(fn: Callable[[], object]) -> tuple[float, float]:
    """Wall-clock and CPU seconds of this process for one call."""
    start, start_cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - start, time.process_time() - start_cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--draws", type=int, default=20, help="draws of the serial batch of each round")
    parser.add_argument("--cli-rounds", type=int, default=5)
    parser.add_argument("--file-rounds", type=int, default=5, help="rounds of writing the results file")
    parser.add_argument("--no-cli", action="store_true", help="leave out the command-line timings")
    args = parser.parse_args()

    p = kt.default_scenario()
    n = p.sizes["year"]
    params = kt.to_parameters(p)
    steps = list(range(n))
    results = kt.run(p)
    proj = kt.Projection(p)

    def fast() -> None:
        proj.indicators(proj.run())

    calls: dict[str, tuple[Callable[[], object], int, str]] = {
        # name: (call, calls per timing, target ratio)
        "bare run_model_cpp": (lambda: kestova.run_model_cpp(params, n, steps), 1, ""),
        "Projection run + indicators": (fast, 1, "<= 1.5"),
        "Projection.evaluate()": (proj.evaluate, 1, ""),
        "kt.to_parameters(p)": (lambda: kt.to_parameters(p), 1, "<= 0.5"),
        "kt.validate_parameters(p)": (lambda: kt.validate_parameters(p), 1, ""),
        "kt.run(p)": (lambda: kt.run(p), 1, "<= 2"),
        "kt.indicators(r, p)": (lambda: kt.indicators(results, p), 1, "<= 0.5"),
        "batch draw (serial, per draw)": (
            lambda: batch.run_draws(p, args.draws, seed=1, workers=0, progress=False), args.draws, "<= 1.6"),
    }
    for fn, _, _ in calls.values():  # warm up
        fn()
    times: dict[str, list[float]] = {name: [] for name in calls}
    cpu: dict[str, list[float]] = {name: [] for name in calls}
    for _ in range(args.rounds):
        for name, (fn, per, _) in calls.items():
            wall, used = seconds(fn)
            times[name].append(wall / per)
            cpu[name].append(used / per)

    bare, bare_cpu = times["bare run_model_cpp"], cpu["bare run_model_cpp"]
    print(f"default scenario, {n} years, every step saved; {args.rounds} interleaved rounds; "
          f"load average {'/'.join(f'{x:.2f}' for x in os.getloadavg())}")
    print("ratio: of the medians; per round: median of each round's ratio; cpu: the same of CPU time")
    print(f"{'call':<32}{'wall':>10}{'ratio':>7}{'per round':>10}{'cpu':>10}{'ratio':>7}  target")
    for name, (_, _, target) in calls.items():
        med, med_cpu = statistics.median(times[name]), statistics.median(cpu[name])
        per_round = statistics.median(t / b for t, b in zip(times[name], bare))
        print(f"{name:<32}{1e3 * med:>8.3f}ms{med / statistics.median(bare):>7.2f}{per_round:>10.2f}"
              f"{1e3 * med_cpu:>8.3f}ms{med_cpu / statistics.median(bare_cpu):>7.2f}  {target}")

    file_times(p, results, args.file_rounds)
    if not args.no_cli:
        cli_times(args.cli_rounds)


def file_times(p: xr.Dataset, results: xr.Dataset, rounds: int) -> None:
    """Writing the results file of the default scenario (6.2 MB of arrays, 64 variables,
    zlib level 4), in turns: by ``kt.save_results`` from the results dataset, by the
    command's path from the run's raw arrays (one writer, on h5py), and by xarray's own
    writer through h5netcdf as the file was written before."""
    from kestova_tools.data.netcdf import write_netcdf
    from kestova_tools.data.outputs import RESULTS_NOTE, results_file_attrs, results_file_variables
    from kestova_tools.data.parameters import compressed

    ind = kt.indicators(results, p)
    proj = kt.Projection(p)
    outputs = proj.run()
    raw_ind = proj.indicators(outputs)
    merged = xr.merge([results, ind], combine_attrs="override")
    out = Path(tempfile.mkdtemp(prefix="bench-files-"))

    def raw() -> None:
        attrs = results_file_attrs({"note": RESULTS_NOTE, "title": p.attrs["title"]}, "bench")
        write_netcdf(out / "raw.nc", results_file_variables(outputs, proj.years, raw_ind), attrs)

    writes: dict[str, Callable[[], object]] = {
        "kt.save_results(r, path, ind)": lambda: kt.save_results(results, out / "saved.nc", ind),
        "from the raw arrays (kestova-run)": raw,
        "xarray + h5netcdf (as before)": lambda: merged.to_netcdf(
            out / "xarray.nc", engine="h5netcdf", encoding=compressed(merged)),
    }
    times: dict[str, list[float]] = {name: [] for name in writes}
    cpu: dict[str, list[float]] = {name: [] for name in writes}
    for fn in writes.values():  # warm up
        fn()
    for _ in range(rounds):
        for name, fn in writes.items():
            wall, used = seconds(fn)
            times[name].append(wall)
            cpu[name].append(used)
    before = statistics.median(cpu["xarray + h5netcdf (as before)"])
    print(f"results file, {rounds} interleaved rounds ({(out / 'saved.nc').stat().st_size / 1e6:.1f} MB written):")
    for name in writes:
        med = statistics.median(cpu[name])
        print(f"  {name:<36}wall {1e3 * statistics.median(times[name]):7.1f} ms  cpu {1e3 * med:7.1f} ms"
              f"  {med / before:5.2f} of xarray's")


def cli_times(rounds: int) -> None:
    """``kestova-run --help`` and ``--no-figure`` as whole processes, in turns."""
    env = os.environ.copy()
    toolkit = str(Path(kt.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join([toolkit, str(Path(kestova.__file__).resolve().parent)])
    out = tempfile.mkdtemp(prefix="bench-toolkit-")
    commands = {
        "kestova-run --help": ["--help"],
        "kestova-run --no-figure": ["--no-figure", "-o", out],
        "python -c pass (start-up)": None,
    }
    times: dict[str, list[float]] = {name: [] for name in commands}
    for _ in range(rounds + 1):
        for name, cli_args in commands.items():
            command = ([sys.executable, "-c", "pass"] if cli_args is None
                       else [sys.executable, "-m", "kestova_tools.cli", *cli_args])
            start = time.perf_counter()
            subprocess.run(command, env=env, stdout=subprocess.DEVNULL, check=True)
            times[name].append(time.perf_counter() - start)
    targets = {"kestova-run --help": "<= 0.3 s", "kestova-run --no-figure": "<= 0.8 s"}
    print(f"command line, {rounds} interleaved rounds (after one warm-up round):")
    for name, values in times.items():
        values = values[1:]
        print(f"  {name:<30}median {statistics.median(values):.3f} s  min {min(values):.3f} s  "
              f"{targets.get(name, '')}")


if __name__ == "__main__":
    main()
