"""Throughput of batch runs: draws of the default scenario per second on a local
cluster of 1 and of 2 worker processes, and their ratio; optionally serially in this
process for reference. Not a test.

    python benchmarks/bench_batch.py [--draws 400] [--repeat 1] [--workers 1,2] [--serial]

Each cluster is the one ``kestova_tools.batch`` starts (``local_client``). It is
warmed up on a few draws (the workers import the toolkit and receive the scenario)
and then timed on the full batch; starting and stopping the cluster is not timed.
Besides the wall-clock rate the script prints the CPU time of this process (client
and scheduler) and of each worker, the CPU time the hypervisor gave to other guests
and the load average before and after: on a shared machine other processes take
cores from the workers, which shows as workers' CPU time well below the wall-clock
time (and as a larger CPU time a draw, when they share caches and memory bandwidth).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from collections.abc import Callable

import numpy as np

from kestova_tools import batch
from kestova_tools.scenario import default_scenario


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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--draws", type=int, default=400)
    parser.add_argument("--repeat", type=int, default=1, help="timed batches per setting (median rate)")
    parser.add_argument("--workers", default="1,2", help="comma-separated worker counts (default 1,2)")
    parser.add_argument("--serial", action="store_true", help="also time the draws in this process")
    args = parser.parse_args()

    scenario = default_scenario()
    print(f"{args.draws} draws of the default scenario, {os.cpu_count()} CPUs, "
          f"load average {load()} (1/5/15 min)")
    rates: dict[int, float] = {}
    reference: np.ndarray | None = None

    def report(label: str, runs: list[tuple[float, float, list[float], float]]) -> float:
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[1] for r in runs)
        workers = [statistics.median(r[2][i] for r in runs) for i in range(len(runs[0][2]))]
        steal = statistics.median(r[3] for r in runs)
        cpu_text = f"this process {cpu:5.1f} s" + (
            ", workers " + " + ".join(f"{w:.1f}" for w in workers) + " s" if workers else "")
        per_draw = 1000 * (sum(workers) if workers else cpu) / args.draws
        print(f"  {label:<19} {wall:6.2f} s  {args.draws / wall:6.1f} runs/s   CPU: {cpu_text} "
              f"({per_draw:.0f} ms a draw), stolen {steal:.1f} s   load after {load()}")
        return args.draws / wall

    for n in (int(w) for w in args.workers.split(",")):
        with batch.local_client(n) as client:
            batch.run_draws(scenario, 4 * n, client=client, progress=False)  # warm up
            results: list[np.ndarray] = []

            def go() -> None:
                done = batch.run_draws(scenario, args.draws, seed=1, client=client, progress=False)
                assert done.attrs["n_failed"] == 0
                results.append(done["plhiv"].values)

            runs = [measure(go, client) for _ in range(args.repeat)]
        for values in results:
            if reference is None:
                reference = values
            assert np.array_equal(values, reference, equal_nan=True), "results differ between runs"
        label = f"{n} worker process{'es' if n > 1 else ''}:"
        rates[n] = report(label, runs)
    if args.serial:
        runs = [measure(lambda: batch.run_draws(scenario, args.draws, seed=1, workers=0, progress=False), None)
                for _ in range(args.repeat)]
        report("in this process:", runs)
    if 1 in rates and 2 in rates:
        print(f"ratio of runs/s, 2 workers / 1 worker: {rates[2] / rates[1]:.2f}")


if __name__ == "__main__":
    main()
