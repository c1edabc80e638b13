"""Time and convergence of a fit at the default settings on two cases: the shipped
example (examples/survey-prevalence.csv on the default scenario) and a bundled country
(Malawi's demography) with surveys simulated from its incidence curve (four groups of
15-49 every five years from 1995, and clinic rows with a bias). Not a test.

    PYTHONPATH=$PWD/python python benchmarks/bench_convergence.py [--rounds 3] [--first-seed 0] [--workers 0 2]
        [--cases example country] [--walkers N] [--steps N]

For every case and number of workers (0: in this process), ``--rounds`` fits with seeds
from ``--first-seed`` (0) on; printed per fit: wall time, evaluations, max R-hat, min effective sample size
and every warning; then the medians. The two-worker time includes starting and stopping
the cluster. The load average is printed, since other processes may take the cores.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import warnings
from pathlib import Path
from typing import Any

import kestova_tools as kt
from kestova_tools.calibration import simulate_surveys
from kestova_tools.errors import KestovaWarning

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "survey-prevalence.csv"


def load() -> str:
    return "/".join(f"{x:.2f}" for x in os.getloadavg())


def cases(names: list[str]) -> dict[str, tuple[Any, Any]]:
    out: dict[str, tuple[Any, Any]] = {}
    if "example" in names:
        out["example"] = (kt.default_scenario(), EXAMPLE)
    if "country" in names:
        country = kt.country_scenario("Malawi")
        data = simulate_surveys(country, range(1995, 2021, 5), n=8000, seed=11, anc=range(1990, 2016, 3),
                                anc_bias=0.2)
        out["country"] = (country, data.drop(columns="true_prevalence"))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--first-seed", type=int, default=0, help="the seed of the first round (then +1, ...)")
    parser.add_argument("--workers", type=int, nargs="+", default=[0, 2])
    parser.add_argument("--cases", nargs="+", default=["example", "country"], choices=["example", "country"])
    parser.add_argument("--walkers", type=int, default=None)
    parser.add_argument("--steps", type=int, default=None)
    args = parser.parse_args()
    for name, (parameters, data) in cases(args.cases).items():
        for workers in args.workers:
            walls: list[float] = []
            rhats: list[float] = []
            esss: list[float] = []
            clean = 0
            for r in range(args.rounds):
                before = load()
                t = time.perf_counter()
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    f = kt.fit(parameters, data, seed=args.first_seed + r, workers=workers, walkers=args.walkers,
                               steps=args.steps, progress=False)
                wall = time.perf_counter() - t
                d = f.diagnostics
                rhat, ess = float(d["rhat"].max()), float(d["ess"].min())
                walls.append(wall)
                rhats.append(rhat)
                esss.append(ess)
                ours = [w for w in caught if issubclass(w.category, KestovaWarning)]
                others = [w for w in caught if not issubclass(w.category, KestovaWarning)]
                clean += not caught
                note = "; ".join(f"{w.category.__name__}: {w.message}" for w in ours + others) or "no warning"
                print(f"{name}, {workers} workers, seed {args.first_seed + r}: {wall:5.1f} s wall, {d.attrs['walkers']} x "
                      f"{d.attrs['steps']} ({d.attrs['evaluations']} evaluations), load {before} -> {load()}; "
                      f"max R-hat {rhat:.3f}, min ESS {ess:.0f}; {note}", flush=True)
            print(f"{name}, {workers} workers, medians of {args.rounds}: {statistics.median(walls):.1f} s wall, "
                  f"max R-hat {statistics.median(rhats):.3f} (worst {max(rhats):.3f}), min ESS "
                  f"{statistics.median(esss):.0f} (worst {min(esss):.0f}); {clean} of {args.rounds} "
                  f"without a warning", flush=True)


if __name__ == "__main__":
    main()
