"""Makes examples/survey-prevalence.csv: survey-like HIV prevalence data drawn from the
built-in default scenario, to try ``kestova-fit`` on.

Household surveys of 5,000 people every five years from 1995 to 2025, each reported in
four groups (women and men aged 15-24 and 25-49, 20 % / 30 % of the people tested),
with binomial sampling error; and antenatal clinic surveillance of 2,000 pregnant women
every two years from 1988 to 2010, whose prevalence is 0.2 above the model's women
giving birth on the logit scale (clinic attenders are not all women giving birth).
The model's prevalence is that of the default scenario; the seed fixes the sampling.

    PYTHONPATH=python python examples/make_survey_data.py   # rewrites the CSV

Rerun it whenever the default scenario changes (a test tells when the CSV no longer
matches this recipe).
"""

from __future__ import annotations

import sys
from pathlib import Path

import kestova_tools as kt
from kestova_tools.calibration import simulate_surveys

CSV = Path(__file__).with_name("survey-prevalence.csv")
SEED = 2026
SURVEY_YEARS = range(1995, 2026, 5)
ANC_YEARS = range(1988, 2011, 2)


def render() -> str:
    """The CSV text the recipe makes from the current default scenario."""
    table = simulate_surveys(kt.default_scenario(), SURVEY_YEARS, n=5000, seed=SEED,
                             anc=ANC_YEARS, anc_n=2000, anc_bias=0.2)
    table = table.drop(columns="true_prevalence")
    return str(table.to_csv(index=False, float_format="%.4f", lineterminator="\n"))


def main() -> int:
    CSV.write_text(render())
    print(CSV)
    return 0


if __name__ == "__main__":
    sys.exit(main())
