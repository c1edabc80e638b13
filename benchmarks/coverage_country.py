"""Coverage of a country fit on data simulated from a known incidence curve. Not a test.

    PYTHONPATH=python python benchmarks/coverage_country.py [--country Malawi] [--seeds 4] [--workers 0]

The truth: a country's parameter set from the UN World Population Prospects (the extra
``countries``) with the example programme numbers of examples/country-tables/programme.csv
and a known logistic incidence curve (rise centred on 1990, width 3 years, level 3 % a
year, decline centred on 2004, width 4 years, floor 15 %). The data, every five years
from 1995 to 2025: household surveys of 8,000 people with rows by sex of all ages
(0-80), 15-49 and 15-24 (each row the binomial count of its share of the people
tested), and antenatal clinic rows of 3,000 women biased by +0.3 on the logit scale.
The fit: the default settings. Reported for every data set and pooled: the share of
the years the data inform (five years before the first survey to the last) in which
the fitted 95 % interval of people living with HIV, new infections and HIV deaths
(all ages) contains the truth (done when each pooled share is at least 90 %), the
fit's time, its largest R-hat and smallest effective sample size, and its warnings.
"""

from __future__ import annotations

import argparse
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

import kestova_tools as kt
from kestova_tools.calibration import LogisticIncidence, simulate_surveys
from kestova_tools.errors import KestovaWarning

ROOT = Path(__file__).resolve().parents[1]
PROGRAMME = ROOT / "examples" / "country-tables" / "programme.csv"
TRUE_CURVE = dict(rise_year=1990.0, rise_width=3.0, level=0.03, decline_year=2004.0, decline_width=4.0,
                  floor=0.15)
SURVEY_YEARS = range(1995, 2026, 5)
GROUPS = tuple((sex, a, b, share) for sex in ("female", "male")
               for a, b, share in ((0, 80, 0.5), (15, 49, 0.35), (15, 24, 0.15)))
CHECKED = ("plhiv", "new_infections", "hiv_deaths")


def scenario(country: str) -> object:
    parameters = kt.country_scenario(country)
    if PROGRAMME.is_file():
        parameters = kt.set_programme(parameters, PROGRAMME)
    return parameters


def truth(base: object) -> tuple[object, dict[str, np.ndarray]]:
    years = base["year"].values
    model = LogisticIncidence(years)
    true = base.copy(deep=True)
    true["total_rate"].values[:] = model.rate(model.theta_of(**TRUE_CURVE))
    ind = kt.indicators(kt.run(true), true)
    values = {"plhiv": ind["plhiv"].values,
              "new_infections": (ind["new_infections_adult"] + ind["new_infections_child"]).values,
              "hiv_deaths": (ind["hiv_deaths_adult"] + ind["hiv_deaths_child"]).values}
    return true, values


def bands(fit: kt.Fit) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """The 95 % interval of every checked indicator by year, from the estimates table."""
    table = fit.estimates()
    out = {}
    for name in CHECKED:
        rows = table[table["indicator"] == name].sort_values("year")
        out[name] = rows["lower"].to_numpy(float), rows["upper"].to_numpy(float)
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--country", default="Malawi")
    parser.add_argument("--seeds", type=int, default=4, help="data sets simulated (seeds 1..N)")
    parser.add_argument("--workers", type=int, default=0)
    args = parser.parse_args()
    base = scenario(args.country)
    true, values = truth(base)
    years = base["year"].values
    informed = (years >= SURVEY_YEARS[0] - 5) & (years <= SURVEY_YEARS[-1])
    pooled: dict[str, list[float]] = {name: [] for name in CHECKED}
    for seed in range(1, args.seeds + 1):
        surveys = simulate_surveys(true, SURVEY_YEARS, n=8000, seed=seed, groups=GROUPS,
                                   anc=range(1995, 2021, 5), anc_n=3000, anc_bias=0.3)
        table = pd.DataFrame(surveys.drop(columns="true_prevalence"))
        t = time.perf_counter()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", KestovaWarning)
            fit = kt.fit(base, table, seed=seed, workers=args.workers, progress=False)
        seconds = time.perf_counter() - t
        parts = []
        for name, (lo, hi) in bands(fit).items():
            inside = (values[name] >= lo) & (values[name] <= hi)
            share = float(inside[informed].mean())
            pooled[name].append(share)
            missed = [int(y) for y in years[informed & ~inside]]
            parts.append(f"{name} {100 * share:.0f}% (missed {missed or 'none'})")
        d = fit.diagnostics
        note = "; ".join(f"{type(w.message).__name__}: {w.message}" for w in caught) or "no warning"
        print(f"seed {seed}: {', '.join(parts)}; {seconds:.0f} s, max R-hat {float(d['rhat'].max()):.3f}, "
              f"min ESS {float(d['ess'].min()):.0f}; {note}", flush=True)
    print("pooled: " + ", ".join(f"{name} {100 * float(np.mean(s)):.1f}%" for name, s in pooled.items()))


if __name__ == "__main__":
    main()
