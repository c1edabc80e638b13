"""Soak run of the extension (not a test): builds parameter sets and states and
runs run_model_cpp and project_single_year_cpp thousands of times, through the
success paths and the error paths, and prints the resident memory after a
warm-up, along the way and at the end. Once warm, the resident memory should not
grow.

    python benchmarks/soak.py [--iterations N] [--warmup N] [--case NAME]
"""

from __future__ import annotations

import argparse
import gc
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import kestova  # noqa: E402
from model_inputs import (  # noqa: E402
    BASE_STATE_SHAPES, build_parameters, build_state, load_inputs, zero_state_arrays,
)


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def expect(error, call):
    try:
        call()
    except error:
        return
    raise AssertionError(f"{call} did not raise {error.__name__}")


class Soak:
    def __init__(self, case: str):
        self.inputs = load_inputs(case)
        self.short = dict(self.inputs)
        self.short["demography/net_migration"] = np.asfortranarray(
            self.inputs["demography/net_migration"][:, :, :20])
        self.calls = {"run_model_cpp": 0, "project_single_year_cpp": 0, "errors": 0}

    def iteration(self, i: int) -> None:
        # A new parameter set every iteration, on fresh arrays every tenth.
        inputs = self.inputs
        if i % 10 == 0:
            inputs = {k: (v.copy(order="F") if isinstance(v, np.ndarray) else v)
                      for k, v in inputs.items()}
        params = build_parameters(inputs)

        # A short run and, every fiftieth iteration, the whole projection.
        years = 61 if i % 50 == 0 else 12
        result = kestova.run_model_cpp(params, years, [0, years // 2, years - 1])
        assert result["p_total_pop"].shape == (81, 2, 3)
        self.calls["run_model_cpp"] += 1

        # Two years driven from Python on caller-owned states.
        curr_arrays, next_arrays = zero_state_arrays(), zero_state_arrays()
        curr, nxt = build_state(curr_arrays), build_state(next_arrays)
        kestova.set_initial_state_cpp(curr, params)
        for t in (1, 35 + i % 20):
            for a in next_arrays.values():
                a.fill(0.0)
            kestova.project_single_year_cpp(t, params, curr, nxt)
            self.calls["project_single_year_cpp"] += 1

        # The error paths: a bad save step, a short array, a refused argument.
        expect(RuntimeError, lambda: kestova.run_model_cpp(params, 10, [3, -1]))
        expect(ValueError, lambda: kestova.run_model_cpp(build_parameters(self.short), 30, [0]))
        expect(ValueError, lambda: kestova.project_single_year_cpp(0, params, curr, nxt))
        c_ordered = {k: curr_arrays[k] for k in BASE_STATE_SHAPES} | {"p_total_pop": np.zeros((81, 2))}
        expect(TypeError, lambda: kestova.BaseModelState(**c_ordered))
        self.calls["errors"] += 4


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--iterations", type=int, default=5000)
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--case", default="generalised_epidemic")
    args = parser.parse_args()

    soak = Soak(args.case)
    for i in range(args.warmup):
        soak.iteration(i)
    gc.collect()
    start_kib = resident_kib()
    start = time.perf_counter()
    print(f"case {args.case}: {args.warmup} warm-up iterations, then {args.iterations}")
    print(f"  resident memory after warm-up: {start_kib} KiB")
    step = max(args.iterations // 5, 1)
    for i in range(1, args.iterations + 1):
        soak.iteration(args.warmup + i)
        if i % step == 0 and i < args.iterations:
            gc.collect()
            print(f"  after {i:6d} iterations:        {resident_kib()} KiB")
    gc.collect()
    end_kib = resident_kib()
    elapsed = time.perf_counter() - start
    calls = ", ".join(f"{n} {name}" for name, n in soak.calls.items())
    print(f"  resident memory at the end:    {end_kib} KiB")
    print(f"  growth once warm: {end_kib - start_kib:+d} KiB "
          f"({(end_kib - start_kib) * 1024 / args.iterations:+.1f} bytes per iteration)")
    print(f"  {elapsed:.1f} s; calls made (warm-up included): {calls}")


if __name__ == "__main__":
    main()
