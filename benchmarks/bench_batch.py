"""Throughput of batch runs: draws of the default scenario per second on a local
cluster of 1 and of 2 worker processes, and their ratio; optionally serially in this
process, and each per draw against a bare ``run_model_cpp`` of the scenario. Not a test.

    python benchmarks/bench_batch.py [--draws 400] [--repeat 3] [--workers 1,2] [--no-serial] [--break-even]

Each cluster is the one ``kestova_tools.workflows.batch`` starts (``local_client``). Every cluster
is started first and warmed up on a few draws (the workers import the toolkit and
receive the scenario); then the settings are timed in turns, round after round, on the
full batch; starting and stopping the clusters is not timed (``--break-even`` times a
start, and prints from how many draws a cluster pays).
Besides the wall-clock rate the script prints the CPU time of this process (client
and scheduler) and of each worker, the CPU time the hypervisor gave to other guests
and the load average before and after: on a shared machine other processes take
cores from the workers, which shows as workers' CPU time well below the wall-clock
time (and as a larger CPU time a draw, when they share caches and memory bandwidth).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import statistics
import time
from collections.abc import Callable

import numpy as np

import kestova_tools as kt
from kestova_tools.workflows import batch
from kestova_tools.inputs.scenario import default_scenario


def load() -> str:
    return "/".join(f"{x:.2f}" for x in os.getloadavg())


def steal_seconds() -> float:
    """CPU time the hypervisor gave to other guests, all CPUs (Linux; 0 elsewhere)."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
        return int(fields[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def _cpu() -> float:
    return time.process_time()


def measure(fn: Callable[[], object], client: object | None) -> tuple[float, float, list[float], float]:
    """Wall seconds, CPU seconds of this process and of each worker, and stolen CPU
    seconds of the machine, for one call."""
    workers_before = client.run(_cpu) if client is not None else {}  # type: ignore[attr-defined]
    start, start_cpu, start_steal = time.perf_counter(), time.process_time(), steal_seconds()
    fn()
    wall, cpu = time.perf_counter() - start, time.process_time() - start_cpu
    steal = steal_seconds() - start_steal
    workers_after = client.run(_cpu) if client is not None else {}  # type: ignore[attr-defined]
    return wall, cpu, [workers_after[w] - workers_before[w] for w in sorted(workers_before)], steal


CPU_PER_DRAW: dict[str, float] = {}  # seconds of CPU a draw, by setting (workers' or this process's)


def report(label: str, runs: list[tuple[float, float, list[float], float]], draws: int) -> float:
    """Prints the medians of one setting's rounds; returns its draws per second."""
    wall = statistics.median(r[0] for r in runs)
    cpu = statistics.median(r[1] for r in runs)
    workers = [statistics.median(r[2][i] for r in runs) for i in range(len(runs[0][2]))]
    steal = statistics.median(r[3] for r in runs)
    cpu_text = f"this process {cpu:5.1f} s" + (
        ", workers " + " + ".join(f"{w:.1f}" for w in workers) + " s" if workers else "")
    per_draw = 1000 * (sum(workers) if workers else cpu) / draws
    print(f"  {label:<19} {wall:6.2f} s  {draws / wall:6.1f} runs/s   CPU: {cpu_text} "
          f"({per_draw:.1f} ms a draw), stolen {steal:.1f} s   load after {load()}")
    CPU_PER_DRAW[label] = per_draw / 1000
    return draws / wall


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--draws", type=int, default=400)
    parser.add_argument("--repeat", type=int, default=3, help="timed batches per setting, in turns (median)")
    parser.add_argument("--workers", default="1,2", help="comma-separated worker counts (default 1,2)")
    parser.add_argument("--no-serial", action="store_true", help="leave out the draws in this process")
    parser.add_argument("--break-even", action="store_true",
                        help="also time the start of a local cluster of the largest worker count and "
                             "print the batch size from which it pays")
    args = parser.parse_args()

    import kestova

    scenario = default_scenario()
    params = kt.to_parameters(scenario)
    n_years = scenario.sizes["year"]
    print(f"{args.draws} draws of the default scenario, {os.cpu_count()} CPUs, "
          f"load average {load()} (1/5/15 min); {args.repeat} rounds, settings in turns")
    counts = [int(w) for w in args.workers.split(",")]
    reference: list[np.ndarray] = []
    runs: dict[str, list[tuple[float, float, list[float], float]]] = {}
    bare: list[float] = []

    def check(done: object) -> None:
        assert done.attrs["n_failed"] == 0  # type: ignore[attr-defined]
        values = done["plhiv"].values  # type: ignore[index]
        if reference:
            assert np.array_equal(values, reference[0], equal_nan=True), "results differ between settings"
        else:
            reference.append(values)

    with contextlib.ExitStack() as stack:
        clients = {n: stack.enter_context(batch.local_client(n)) for n in counts}
        for n, client in clients.items():
            batch.run_draws(scenario, 4 * n, client=client, progress=False)  # warm up
        for _ in range(args.repeat):
            for n, client in clients.items():
                label = f"{n} worker process{'es' if n > 1 else ''}:"
                runs.setdefault(label, []).append(measure(
                    lambda: check(batch.run_draws(scenario, args.draws, seed=1, client=client, progress=False)),
                    client))
            if not args.no_serial:
                runs.setdefault("in this process:", []).append(measure(
                    lambda: check(batch.run_draws(scenario, args.draws, seed=1, workers=0, progress=False)),
                    None))
            start = time.perf_counter()
            for _ in range(50):
                kestova.run_model_cpp(params, n_years, list(range(n_years)))
            bare.append((time.perf_counter() - start) / 50)

    bare_ms = 1000 * statistics.median(bare)
    print(f"  bare run_model_cpp (every step saved): {bare_ms:.3f} ms (median of the rounds)")
    rates = {label: report(label, r, args.draws) for label, r in runs.items()}
    labels = list(rates)
    for label in labels:
        per_draw = 1000 / rates[label]
        print(f"  {label:<19} {per_draw:.3f} ms a draw = {per_draw / bare_ms:.2f} times a bare run")
    if len(counts) >= 2:
        one, two = labels[0], labels[1]
        print(f"ratio of runs/s, {counts[1]} workers / {counts[0]} worker: {rates[two] / rates[one]:.2f}")
    if args.break_even:
        break_even(scenario, max(counts), rates, labels)


def break_even(scenario: object, n: int, rates: dict[str, float], labels: list[str]) -> None:
    """The start of a local cluster of n workers (until its first draw is back), and
    the number of draws from which it beats running them in this process."""
    starts = []
    for _ in range(3):
        start = time.perf_counter()
        with batch.local_client(n) as client:
            batch.run_draws(scenario, n, client=client, progress=False)  # type: ignore[arg-type]
            starts.append(time.perf_counter() - start)
    start_s = statistics.median(starts)
    serial = 1 / rates["in this process:"]
    cluster = 1 / rates[labels[list(map(lambda x: x.startswith(f"{n} "), labels)).index(True)]]
    print(f"start of a local cluster of {n} workers: {start_s:.2f} s (median of 3); "
          f"a draw {1000 * serial:.2f} ms in this process, {1000 * cluster:.2f} ms on the cluster")
    if serial > cluster:
        print(f"break-even (wall clock): {start_s / (serial - cluster):.0f} draws")
    else:
        print("break-even (wall clock): none (the cluster is not faster per draw here)")
    # On an idle machine each of n workers has a core: a draw takes the workers' CPU time
    # a draw over n, against this process's CPU time a draw.
    label = labels[list(map(lambda x: x.startswith(f"{n} "), labels)).index(True)]
    serial_cpu, cluster_cpu = CPU_PER_DRAW["in this process:"], CPU_PER_DRAW[label] / n
    if serial_cpu > cluster_cpu:
        print(f"break-even (CPU time, each worker on a core of its own): "
              f"{start_s / (serial_cpu - cluster_cpu):.0f} draws")


if __name__ == "__main__":
    main()
