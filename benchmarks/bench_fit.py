"""Cost of a fit: one evaluation of the log posterior against a bare
``kestova.run_model_cpp`` of the same parameter set, and the wall time of the example
fit (examples/survey-prevalence.csv, logistic model, default settings) in this process
and on a local cluster of two workers. Not a test.

    PYTHONPATH=$PWD/python python benchmarks/bench_fit.py [--evals 300] [--rounds 3] [--no-fits] [--walkers 32 64] [--steps N]
    PYTHONPATH=$PWD/python python benchmarks/bench_fit.py --commands [--trees OLD/python NEW/python] [--rounds 3]
        [--cases example country] [--workers 0 2]

``--commands`` times ``kestova-fit`` as the README gives it (the example, and the
country example of "Estimates for your country"; seed 0), whole processes started as
``python -m kestova_tools.cli.fit`` with ``PYTHONPATH`` set to each source tree of
``--trees`` (default: this checkout's), for every worker count of ``--workers``: every
combination once a round, in turns, ``--rounds`` rounds; printed are each run's wall
time, its evaluations and sampling time (from its output) and the load average before
and after, then the medians by tree, case and workers, and the ratios of one core to
the workers and of the first tree to the others.

The evaluations are timed in interleaved rounds (bare run saving every step, bare run
saving only the data years, one log-posterior evaluation), medians over every call.
The fits alternate serial / two workers, ``--rounds`` times each, for every walker
count of ``--walkers``; the two-worker time includes starting and stopping the
cluster. Printed: wall times and their medians and ratio, and the processor time that
bounds each fit (see :func:`fits`) with its ratio; the load average before and after
every fit, since the machine may be shared and other processes take cores from the
fit.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import kestova
import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning, Posterior, fitting, incidence_model, read_data, sampling
from kestova_tools.compute import remote
from kestova_tools.data.parameters import to_parameters

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "survey-prevalence.csv"
# the README's commands (the country example: "Estimates for your country"), output files aside
COMMANDS = {
    "example": [str(EXAMPLE)],
    "country": [str(ROOT / "examples/country-example/surveys.csv"), "--country", "Malawi",
                "--programme", str(ROOT / "examples/country-tables/programme.csv"),
                "--published", str(ROOT / "examples/country-example/published.csv")],
}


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
    for _, warm in calls:  # warm up
        warm()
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


class _Accounts:
    """Processor time of the workers' evaluations in a fit, read from its evaluator
    before it closes."""

    def __init__(self) -> None:
        self.worker_cpu: list[float] = []
        self.critical_cpu = 0.0
        self.route = "here"
        original = sampling.Evaluator.close

        def close(ev: sampling.Evaluator) -> None:
            served = ev._served
            channels = None if served is None else served._channels
            self.route = ev.route
            if channels is not None:
                self.worker_cpu, self.critical_cpu = list(channels.cpu), channels.critical_cpu
            original(ev)

        sampling.Evaluator.close = close  # type: ignore[method-assign,assignment]
        self.in_maps = 0.0  # this process's processor time while the workers compute
        mapped = remote.Channels.map

        def timed_map(channels: remote.Channels, *args: object, **kw: object) -> object:
            c = time.process_time()
            try:
                return mapped(channels, *args, **kw)  # type: ignore[arg-type]
            finally:
                self.in_maps += time.process_time() - c

        remote.Channels.map = timed_map  # type: ignore[method-assign,assignment]

    def reset(self) -> None:
        self.worker_cpu, self.critical_cpu, self.route, self.in_maps = [], 0.0, "here", 0.0


def fits(rounds: int, walker_counts: list[int], steps: int | None) -> None:
    """Serial and two-worker fits in interleaved rounds. Besides the wall times, the
    processor time that bounds each: serially the fit's own process; on two workers
    this process (sampler, mode search until the cluster is up, the scheduler, the
    messages) plus, for every batch of evaluations, the larger of the two workers'
    processor times on it: what the fit would take with a core per process and no
    latency, a figure that holds on a machine whose cores other programs take. It
    counts this process's time while the workers compute as if it delayed them (it does
    only when the cores are short); "overlapped" leaves that time out. Where this
    process computes a share of every round (a CPU beside the workers), that share is
    in its time, and "overlapped" leaves it out too."""
    scenario = kt.default_scenario()
    accounts = _Accounts()
    for walkers in walker_counts:
        times: dict[int, list[float]] = {0: [], 2: []}
        cpu: dict[int, list[float]] = {0: [], 2: []}
        overlapped: dict[int, list[float]] = {0: [], 2: []}
        samples: dict[int, np.ndarray] = {}
        print(f"example fit, {walkers} walkers, {steps or 'default'} steps:", flush=True)
        for r in range(rounds):
            for workers in (0, 2):
                accounts.reset()
                before = load()
                c0 = time.process_time()
                t = time.perf_counter()
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always", ConvergenceWarning)
                    f = kt.fit(scenario, EXAMPLE, seed=0, workers=workers, walkers=walkers, steps=steps,
                               progress=False)
                wall = time.perf_counter() - t
                own = time.process_time() - c0
                bound = own + accounts.critical_cpu
                times[workers].append(wall)
                cpu[workers].append(bound)
                overlapped[workers].append(bound - accounts.in_maps)
                samples.setdefault(workers, f.samples.values)
                d = f.diagnostics.attrs
                note = "; ".join(str(w.message) for w in caught) or "converged"
                spent = (f"; processor: this process {own:.1f} s ({accounts.in_maps:.1f} s of it while the workers "
                         f"compute) + workers' critical {accounts.critical_cpu:.1f} s "
                         f"(each {', '.join(f'{x:.1f}' for x in accounts.worker_cpu)} s, via {accounts.route})"
                         if workers else f"; processor {own:.1f} s")
                print(f"  round {r + 1}, {'serial   ' if workers == 0 else '2 workers'}: {wall:6.1f} s wall "
                      f"(sampling {d['sampling_seconds']:.1f} s, {d['evaluations']} evaluations; "
                      f"load {before} -> {load()}){spent}; max R-hat {float(f.diagnostics['rhat'].max()):.3f}, "
                      f"min ESS {float(f.diagnostics['ess'].min()):.0f}; {note}", flush=True)
        serial, two = statistics.median(times[0]), statistics.median(times[2])
        serial_cpu, two_cpu = statistics.median(cpu[0]), statistics.median(cpu[2])
        print(f"  medians, wall: serial {serial:.1f} s, two workers {two:.1f} s, speed-up {serial / two:.2f}")
        print(f"  medians, processor-bound: serial {serial_cpu:.1f} s, two workers {two_cpu:.1f} s, "
              f"speed-up {serial_cpu / two_cpu:.2f}; overlapped: two workers "
              f"{statistics.median(overlapped[2]):.1f} s, speed-up {serial_cpu / statistics.median(overlapped[2]):.2f}")
        print(f"  serial and two-worker draws bitwise equal: {np.array_equal(samples[0], samples[2])}", flush=True)


def commands(trees: list[str], cases: list[str], worker_counts: list[int], rounds: int) -> None:
    """``kestova-fit`` of every case, tree and worker count in turns, ``rounds`` times."""
    runs = [(tree, case, w) for case in cases for w in worker_counts for tree in trees]
    times: dict[tuple[str, str, int], list[float]] = {run: [] for run in runs}
    with tempfile.TemporaryDirectory() as out:
        for r in range(rounds):
            for tree, case, workers in runs:
                argv = [sys.executable, "-m", "kestova_tools.cli.fit", *COMMANDS[case], "--seed", "0",
                        "--workers", str(workers), "--output-dir", out, "--no-progress"]
                if case == "country":
                    argv += ["--csv", str(Path(out) / "estimates.csv")]
                before = load()
                t = time.perf_counter()
                done = subprocess.run(argv, env={**os.environ, "PYTHONPATH": tree}, cwd=out,
                                      capture_output=True, text=True)
                wall = time.perf_counter() - t
                times[(tree, case, workers)].append(wall)
                found = re.search(r"(\d+) evaluations in ([\d.]+) s", done.stdout)
                what = f"{found.group(1)} evaluations, fit {found.group(2)} s" if found else "no fit line"
                warned = "warning" if "warning:" in done.stderr else "no warning"
                print(f"  round {r + 1} {case:<8} workers {workers} {tree}: {wall:6.1f} s ({what}; exit "
                      f"{done.returncode}, {warned}; load {before} -> {load()})", flush=True)
    print("medians:")
    for case in cases:
        for tree in trees:
            med = {w: statistics.median(times[(tree, case, w)]) for w in worker_counts}
            ratios = ", ".join(f"{med[worker_counts[0]] / med[w]:.2f} times on {w}" for w in worker_counts[1:])
            print(f"  {case:<8} {tree}: " + ", ".join(f"workers {w} {v:.1f} s" for w, v in med.items())
                  + (f" ({ratios})" if ratios else ""))
        for w in worker_counts:
            first = statistics.median(times[(trees[0], case, w)])
            for tree in trees[1:]:
                print(f"  {case:<8} workers {w}: {trees[0]} / {tree} = "
                      f"{first / statistics.median(times[(tree, case, w)]):.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--evals", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-fits", action="store_true")
    parser.add_argument("--walkers", type=int, nargs="+", default=[fitting.DEFAULT_WALKERS],
                        help="walker counts to time the fits with (default: the fit's default)")
    parser.add_argument("--steps", type=int, default=None, help="ensemble steps (default: the fit's default)")
    parser.add_argument("--commands", action="store_true", help="time kestova-fit as the README gives it")
    parser.add_argument("--trees", nargs="+", default=[str(ROOT / "python")],
                        help="source trees to run the commands from, PYTHONPATH of each (default: this checkout's)")
    parser.add_argument("--cases", nargs="+", choices=sorted(COMMANDS), default=sorted(COMMANDS, reverse=True))
    parser.add_argument("--workers", type=int, nargs="+", default=[0, 2])
    args = parser.parse_args()
    if args.commands:
        print(f"kestova-fit, seed 0, in turns ({args.rounds} rounds; load {load()}):", flush=True)
        commands(args.trees, args.cases, args.workers, args.rounds)
        return
    evaluations(args.evals)
    if not args.no_fits:
        fits(args.rounds, args.walkers, args.steps)


if __name__ == "__main__":
    main()
