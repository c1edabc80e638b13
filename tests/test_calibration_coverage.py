"""On surveys simulated from a known incidence curve (the default scenario with another
curve, 5,000 people every five years), the fit's 95 % interval of incidence covers the
true curve in most of the years the surveys inform, and the fitted prevalence
lies within the data's intervals. One data set and shorter chains than the default; the
full-size check over several data sets is benchmarks/coverage_fit.py."""

import warnings

import numpy as np

import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning, LogisticIncidence, simulate_surveys
from kestova_tools.calibration.plot import data_interval

SURVEY_YEARS = range(1990, 2026, 5)


def test_fitted_incidence_covers_the_true_curve():
    scenario = kt.default_scenario()
    years = scenario["year"].values
    model = LogisticIncidence(years)
    rate = model.rate(model.theta_of(1991.0, 3.0, 0.03, 2003.0, 4.0, 0.1))
    true = scenario.copy(deep=True)
    true["total_rate"].values[:] = rate
    table = simulate_surveys(true, SURVEY_YEARS, n=5000, seed=1)
    # the simulated prevalences scatter around the truth as binomial samples of their n
    z = (table["prevalence"] - table["true_prevalence"]) / np.sqrt(
        table["true_prevalence"] * (1 - table["true_prevalence"]) / table["n"])
    assert abs(z.mean()) < 0.6 and 0.5 < z.std() < 1.6

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        fit = kt.fit(scenario, table.drop(columns="true_prevalence"), seed=1, walkers=24, steps=300,
                     draws=200, max_mode_evaluations=1500, progress=False)
    informed = (years >= SURVEY_YEARS[0] - 5) & (years <= SURVEY_YEARS[-1])
    lo, hi = np.quantile(fit.incidence.values, [0.025, 0.975], axis=0)
    covered = (rate >= lo) & (rate <= hi)
    # A 95 % band covers the whole true curve in only part of the data sets one could
    # draw: benchmarks/coverage_fit.py measures the share of years over several data
    # sets (90 % or more in most). On this one data set it is 36 of the 41 years.
    assert covered[informed].mean() >= 0.85, years[informed & ~covered]
    # the intervals are informative, not the prior's: well below the prior's spread at the peak
    peak = int(np.argmax(rate))
    assert hi[peak] - lo[peak] < 0.5 * rate[peak]

    d = fit.data
    dlo, dhi = data_interval(d["prevalence"].to_numpy(float), d["se"].to_numpy(float))
    assert np.all((d["fitted_median"] >= dlo) & (d["fitted_median"] <= dhi))
