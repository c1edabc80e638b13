"""Time and convergence of a fit at the default settings on three cases: the shipped
example (examples/survey-prevalence.csv on the default scenario), a bundled country
(Malawi's demography) with surveys simulated from its incidence curve (four groups of
15-49 every five years from 1995, and clinic rows with a bias), and the README's country
fit (examples/country-example/surveys.csv on Malawi with the programme numbers of
examples/country-tables/programme.csv). Not a test.

    PYTHONPATH=$PWD/python python benchmarks/bench_convergence.py [--rounds 3] [--first-seed 0] [--workers 0 2]
        [--cases example country readme] [--walkers N] [--steps N] [--model logistic] [--save DIR]

For every case and number of workers (0: in this process), ``--rounds`` fits with seeds
from ``--first-seed`` (0) on; printed per fit: wall time, evaluations (deterministic for a
seed), the acceptance of the independence move and overall, max R-hat, min effective
sample size (and their parameters) and every warning; then the medians. ``--save``
writes every fit's draws (``DIR/CASE-SEED.npz``). The two-worker time includes starting and stopping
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
import numpy as np
from kestova_tools.calibration import simulate_surveys
from kestova_tools.errors import KestovaWarning

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
EXAMPLE = EXAMPLES / "survey-prevalence.csv"


class _Counted:
    """Counts the proposals and acceptances of emcee's Metropolis-Hastings move (the
    sampler's independence move) in this process."""

    proposed = 0
    accepted = 0

    @classmethod
    def install(cls) -> None:
        import emcee

        propose = emcee.moves.MHMove.propose

        def counted(self: Any, model: Any, state: Any) -> Any:
            state, accepted = propose(self, model, state)
            cls.proposed += accepted.size
            cls.accepted += int(accepted.sum())
            return state, accepted

        emcee.moves.MHMove.propose = counted  # type: ignore[method-assign]

    @classmethod
    def take(cls) -> float:
        share = cls.accepted / cls.proposed if cls.proposed else float("nan")
        cls.proposed = cls.accepted = 0
        return share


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
    if "readme" in names:
        out["readme"] = (kt.country_scenario("Malawi", programme=EXAMPLES / "country-tables" / "programme.csv"),
                         EXAMPLES / "country-example" / "surveys.csv")
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--first-seed", type=int, default=0, help="the seed of the first round (then +1, ...)")
    parser.add_argument("--workers", type=int, nargs="+", default=[0, 2])
    parser.add_argument("--cases", nargs="+", default=["example", "country"], choices=["example", "country", "readme"])
    parser.add_argument("--walkers", type=int, default=None)
    parser.add_argument("--steps", type=int, default=None)
    parser.add_argument("--model", default="logistic")
    parser.add_argument("--save", type=Path, default=None, help="a directory for the draws of every fit")
    args = parser.parse_args()
    _Counted.install()
    if args.save is not None:
        args.save.mkdir(parents=True, exist_ok=True)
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
                               steps=args.steps, progress=False, model=args.model)
                wall = time.perf_counter() - t
                d = f.diagnostics
                rhat, ess = float(d["rhat"].max()), float(d["ess"].min())
                names = [str(p) for p in d["parameter"].values]
                worst_rhat, worst_ess = names[int(np.argmax(d["rhat"].values))], names[int(np.argmin(d["ess"].values))]
                independence = _Counted.take()
                if args.save is not None:
                    np.savez(args.save / f"{name}-{args.first_seed + r}.npz", samples=f.samples.values,
                             names=np.array(names))
                walls.append(wall)
                rhats.append(rhat)
                esss.append(ess)
                ours = [w for w in caught if issubclass(w.category, KestovaWarning)]
                others = [w for w in caught if not issubclass(w.category, KestovaWarning)]
                clean += not caught
                note = "; ".join(f"{w.category.__name__}: {w.message}" for w in ours + others) or "no warning"
                print(f"{name}, {workers} workers, seed {args.first_seed + r}: {wall:5.1f} s wall, {d.attrs['walkers']} x "
                      f"{d.attrs['steps']} ({d.attrs['evaluations']} evaluations, {d.attrs['rounds']} rounds longer), load {before} -> {load()}; "
                      f"acceptance {independence:.3f} independence, {d.attrs['acceptance_fraction']:.3f} all; "
                      f"max R-hat {rhat:.3f} ({worst_rhat}), min ESS {ess:.0f} ({worst_ess}); {note}", flush=True)
            print(f"{name}, {workers} workers, medians of {args.rounds}: {statistics.median(walls):.1f} s wall, "
                  f"max R-hat {statistics.median(rhats):.3f} (worst {max(rhats):.3f}), min ESS "
                  f"{statistics.median(esss):.0f} (worst {min(esss):.0f}); {clean} of {args.rounds} "
                  f"without a warning", flush=True)


if __name__ == "__main__":
    main()
