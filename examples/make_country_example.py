"""Makes the files of examples/country-example/: surveys of a real country's epidemic
simulated from a known incidence curve, and that epidemic's true values as a stand-in
for a series of published estimates, to try ``kestova-fit --country`` on.

The country is Malawi, its demography from the UN World Population Prospects (the extra
``countries``), with the illustrative programme numbers of
examples/country-tables/programme.csv; its incidence the logistic curve of
:data:`TRUE_CURVE`. ``surveys.csv``: household surveys of 8,000 people every five years
from 2000 to 2020, with rows by sex for all ages (0-80), 15-49 and 15-24 (half, 35 %
and 15 % of the people tested), and antenatal clinic surveillance of 3,000 pregnant
women every two years from 1994 to 2012, biased by +0.3 on the logit scale with a
non-sampling error of 0.2. ``published.csv``: the simulated epidemic's people living
with HIV, new infections and HIV deaths every five years from 1990 to 2025 (not any
agency's figures: the truth the fit should find).

    PYTHONPATH=python python examples/make_country_example.py   # rewrites both files
"""

from __future__ import annotations

import sys
from pathlib import Path

import pandas as pd

import kestova_tools as kt
from kestova_tools.calibration import LogisticIncidence, simulate_surveys

HERE = Path(__file__).parent
FOLDER = HERE / "country-example"
PROGRAMME = HERE / "country-tables" / "programme.csv"
COUNTRY = "Malawi"
SEED = 2027
TRUE_CURVE = dict(rise_year=1986.0, rise_width=2.5, level=0.022, decline_year=2001.0, decline_width=4.0,
                  floor=0.12)
SURVEY_YEARS = range(2000, 2021, 5)
ANC_YEARS = range(1994, 2013, 2)
GROUPS = tuple((sex, a, b, share) for sex in ("female", "male")
               for a, b, share in ((0, 80, 0.5), (15, 49, 0.35), (15, 24, 0.15)))
PUBLISHED_YEARS = list(range(1990, 2026, 5))


def truth() -> object:
    """The country's parameter set with the programme and the true incidence curve."""
    parameters = kt.country_scenario(COUNTRY, programme=PROGRAMME)
    model = LogisticIncidence(parameters["year"].values)
    parameters["total_rate"].values[:] = model.rate(model.theta_of(**TRUE_CURVE))
    return parameters


def render(parameters: object) -> tuple[str, str]:
    """The text of surveys.csv and of published.csv."""
    table = simulate_surveys(parameters, SURVEY_YEARS, n=8000, seed=SEED, groups=GROUPS, anc=ANC_YEARS,
                             anc_n=3000, anc_bias=0.3, anc_nonsampling_sd=0.2).drop(columns="true_prevalence")
    surveys = str(table.to_csv(index=False, float_format="%.4f", lineterminator="\n"))
    ind = kt.indicators(kt.run(parameters), parameters).sel(year=PUBLISHED_YEARS)
    series = {"plhiv": ind["plhiv"], "new_infections": ind["new_infections_adult"] + ind["new_infections_child"],
              "hiv_deaths": ind["hiv_deaths_adult"] + ind["hiv_deaths_child"]}
    rows = [{"year": int(y), "indicator": name, "value": round(float(values.sel(year=y)), -2)}
            for name, values in series.items() for y in PUBLISHED_YEARS]
    published = str(pd.DataFrame(rows).to_csv(index=False, lineterminator="\n"))
    return surveys, published


def main() -> int:
    FOLDER.mkdir(exist_ok=True)
    surveys, published = render(truth())
    (FOLDER / "surveys.csv").write_text(surveys)
    (FOLDER / "published.csv").write_text(published)
    print(FOLDER)
    return 0


if __name__ == "__main__":
    sys.exit(main())
