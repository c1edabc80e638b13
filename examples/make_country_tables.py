"""Makes the demographic tables of examples/country-tables/: the built-in default
scenario written as the UN World Population Prospects' tables, to try
``kestova-run --tables`` and ``kt.country_scenario(folder)`` on (programme.csv, the
illustrative programme numbers, is not made here).

Every fifth year from 1970 to 2030, by sex:

* ``population.csv``: people at the start of the year by five-year group, 80+ open
  (thousands);
* ``mortality.csv`` (1975-2030): all-cause death rates ``mx`` by abridged group (0,
  1-4, 5-9, ..., 75-79, 80+ open), as the UN's are: the default's other causes plus
  the HIV deaths of its run. The other causes are the cumulative hazards at whole ages
  of the default's survivorship function; the HIV deaths of each year, age and sex are
  turned to a hazard over the people they come from (row a of the survival spans exact
  ages a - 0.5 to a + 0.5) and added to it. A group's rate is its cumulative hazard
  over its width (a constant force of mortality over the group); the open group's is
  minus the log of the open group's all-cause survival;
* ``fertility.csv``: births per 1,000 women by five-year group of ages 15-49;
* ``migration.csv``: net migrants by five-year group, 80+ open (thousands);
* ``sex_ratio.csv``: boys born per 100 girls in 1970.

Numbers are rounded to six decimals. Read back with the default's epidemic,
``kt.country_scenario(folder, years=(1970, 2030), epidemic=kt.default_scenario())``
takes the model's HIV deaths out of the mortality again and gives the default's
population within 1 % every year.

    PYTHONPATH=python python examples/make_country_tables.py   # rewrites the five tables

Rerun it whenever the default scenario changes (a test tells when the tables no longer
match this recipe).
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

import kestova_tools as kt
from kestova_tools.inputs import scenario

FOLDER = Path(__file__).parent / "country-tables"
YEARS = range(1970, 2031, 5)
SEXES = ("Male", "Female")
FIVE = range(0, 85, 5)  # five-year groups, 80+ open
ABRIDGED = [(0, 1), (1, 4), *[(a, 5) for a in range(5, 80, 5)], (80, -1)]
BY_AGE = ["Time", "Sex", "AgeGrpStart", "AgeGrpSpan"]
COLUMNS = {"population": [*BY_AGE, "Value"], "mortality": [*BY_AGE, "mx"],
           "fertility": ["Time", "AgeGrpStart", "AgeGrpSpan", "ASFR"], "migration": [*BY_AGE, "Value"],
           "sex_ratio": ["Time", "Value"]}
DECIMALS = 6


def all_cause_hazard(parameters: Any, result: Any) -> tuple[np.ndarray, np.ndarray]:
    """The all-cause cumulative hazards [81 whole ages 0-80, 2, year] of a run and the
    open group's all-cause survival [2, year]: the parameters' other causes plus the
    run's HIV deaths."""
    pop, hiv = result["p_total_pop"].values, result["p_hiv_deaths"].values
    other_sp = parameters["survival_probability"].values
    sp = other_sp.copy()
    with np.errstate(divide="ignore", invalid="ignore"):
        sp[1:80, :, 1:] -= np.nan_to_num(hiv[1:80, :, 1:] / pop[0:79, :, :-1])
        sp[80:82, :, 1:] -= np.nan_to_num(hiv[80, :, 1:] / (pop[79, :, :-1] + pop[80, :, :-1]))
        sp[0, :, 1:] -= np.nan_to_num(hiv[0, :, 1:] / result["births"].values[1:]
                                      / parameters["births_sex_prop"].values[:, 1:])
    # HIV's hazard of each row (exact ages a - 0.5 to a + 0.5), cumulated to whole ages
    hiv_half = np.cumsum(-np.log(sp[:81] / other_sp[:81]), axis=0)
    hiv_whole = np.concatenate([np.zeros((1,) + hiv_half.shape[1:]), 0.5 * (hiv_half[:-1] + hiv_half[1:])])
    ages = np.arange(81.0)
    other = np.stack([np.stack([-np.log(scenario._survival_function(int(y), s == 1, ages)) for s in (0, 1)], 1)
                      for y in parameters["year"].values], axis=2)
    return other + hiv_whole, sp[81]


def tables(parameters: Any, result: Any, years: Any = YEARS) -> dict[str, pd.DataFrame]:
    """The five tables of a parameter set and its run in ``years`` (the first year has no
    mortality row: the run has no deaths before it), unrounded."""
    pop = result["p_total_pop"].values
    asfr, mig = parameters["age_specific_fertility_rate"].values, parameters["net_migration"].values
    whole, open_sp = all_cause_hazard(parameters, result)
    first = int(parameters["year"][0])
    rows: dict[str, list[tuple[Any, ...]]] = {"population": [], "mortality": [], "fertility": [], "migration": []}
    for y in map(int, years):
        t = y - first
        for s, sex in enumerate(SEXES):
            for a in FIVE:
                cells, span = (slice(a, a + 5), 5) if a < 80 else (slice(80, 81), -1)
                rows["population"].append((y, sex, a, span, pop[cells, s, t].sum() / 1000))
                rows["migration"].append((y, sex, a, span, mig[cells, s, t].sum() / 1000))
            if y > first:
                for a, n in ABRIDGED:
                    m = -np.log(open_sp[s, t]) if n < 0 else (whole[a + n, s, t] - whole[a, s, t]) / n
                    rows["mortality"].append((y, sex, a, n, m))
        rows["fertility"] += [(y, a, 5, 1000 * asfr[a - 15:a - 10, t].mean()) for a in range(15, 50, 5)]
    out = {name: pd.DataFrame(r, columns=COLUMNS[name]) for name, r in rows.items()}
    boys = float(parameters["births_sex_prop"].values[0, 0])
    out["sex_ratio"] = pd.DataFrame([(first, 100 * boys / (1 - boys))], columns=COLUMNS["sex_ratio"])
    return out


def render(parameters: Any = None) -> dict[str, str]:
    """The CSV text of each table the recipe makes from ``parameters`` (the current
    default scenario when not given)."""
    parameters = kt.default_scenario() if parameters is None else parameters
    made = tables(parameters, kt.run(parameters))
    return {f"{name}.csv": str(frame.round(DECIMALS).to_csv(index=False, lineterminator="\n"))
            for name, frame in made.items()}


def main() -> int:
    for name, text in render().items():
        (FOLDER / name).write_text(text)
        print(FOLDER / name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
