"""The age and sex pattern of incidence in a fit: its arrays from the parameters, its
prior, when a fit takes it up, what a fit learns of it from surveys by age and sex, and
that every replay of a draw (its parameter set, its indicators by age group, its
scenarios, its file) carries it. Chains are short here."""

import warnings

import numpy as np
import pandas as pd
import pytest

import kestova_tools as kt
from kestova_tools.calibration import (
    ConvergenceWarning,
    DisagreementWarning,
    LogisticIncidence,
    read_data,
    simulate_surveys,
)
from kestova_tools.calibration.pattern import (
    PATTERN_NAMES,
    AgeSexPattern,
    data_carry_pattern,
    pattern_for,
)
from kestova_tools.calibration.posterior import Posterior
from kestova_tools.calibration.simulate import true_prevalence
from kestova_tools.errors import ArgumentError, ParameterError

FIVE_YEAR = tuple((sex, a, a + 4, 1 / 14) for sex in ("female", "male") for a in range(15, 50, 5))
TRUE = dict(sex_ratio=3.0, sex_ratio_change=1.0, peak_age_male=33.0, spread_male=0.45, peak_age_female=19.0,
            spread_female=0.45)
SHORT = dict(draws=60, max_mode_evaluations=1500, progress=False)


@pytest.fixture(scope="module")
def scenario():
    return kt.default_scenario()


@pytest.fixture(scope="module")
def pattern(scenario):
    return AgeSexPattern(scenario["year"].values)


@pytest.fixture(scope="module")
def truth(scenario, pattern):
    """The default scenario with a logistic curve and the pattern TRUE."""
    model = LogisticIncidence(scenario["year"].values)
    ds = scenario.copy(deep=True)
    ds["total_rate"].values[:] = model.rate(model.theta_of(1991.0, 3.0, 0.03, 2003.0, 4.0, 0.1))
    age, ratio = pattern.arrays(pattern.theta_of(**TRUE))
    ds["relative_risk_age"].values[:] = age
    ds["relative_risk_sex"].values[:] = ratio
    return ds


def quiet_fit(*args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        warnings.simplefilter("ignore", DisagreementWarning)
        return kt.fit(*args, **kw)


@pytest.fixture(scope="module")
def five_year(truth):
    return simulate_surveys(truth, range(1995, 2021, 5), n=12000, seed=4, groups=FIVE_YEAR).drop(
        columns="true_prevalence")


@pytest.fixture(scope="module")
def pattern_fit(scenario, five_year):
    return quiet_fit(scenario, five_year, walkers=26, steps=40, seed=2, **SHORT)


@pytest.mark.parametrize("natural", [
    TRUE,
    dict(sex_ratio=1.2, sex_ratio_change=0.5, peak_age_male=25.0, spread_male=0.3, peak_age_female=30.0,
         spread_female=0.8),
])
def test_the_arrays_peak_at_the_peak_ages_and_give_the_ratio_of_the_reference_year(pattern, scenario, natural):
    years = scenario["year"].values
    t = pattern.theta_of(**natural)
    np.testing.assert_allclose(list(pattern.natural(t).values()), list(natural.values()))
    age, ratio = pattern.arrays(t)
    assert age.shape == (66, 2, years.size) and ratio.shape == (years.size,)
    assert np.all(age > 0) and np.all(age <= 1)
    for s, peak in enumerate((natural["peak_age_male"], natural["peak_age_female"])):
        assert 15 + int(np.argmax(age[:, s, 0])) == int(peak)
        assert age[int(peak) - 15, s, 0] == pytest.approx(1.0)
        np.testing.assert_array_equal(age[:, s, :], age[:, s, :1].repeat(years.size, axis=1))
    at = dict(zip(years.tolist(), ratio))
    assert at[2005] == pytest.approx(natural["sex_ratio"])
    assert at[2015] == pytest.approx(natural["sex_ratio"] * natural["sex_ratio_change"])
    assert at[1970] == at[1990] and at[2030] == at[2020]  # held outside the window


@pytest.mark.parametrize("index, value", [(0, 3.5), (1, -2.0), (2, np.log(0.5)), (3, 2.0), (5, -4.0),
                                          (4, np.nan), (0, np.inf)])
def test_the_prior_is_finite_inside_its_bounds_and_rules_out_the_rest(pattern, index, value):
    t = pattern.initial()
    assert np.isfinite(pattern.log_prior(t)) and pattern.log_prior(t) == 0.0
    corner = np.where(np.arange(6) % 2 == 0, [3.0, 1.5, np.log(60.0), 1.5, np.log(60.0), 1.5],
                      [-3.0, -1.5, 0.0, -3.0, 0.0, -3.0])
    assert np.isfinite(pattern.log_prior(corner)) and np.all(np.isfinite(pattern.arrays(corner)[0]))
    t[index] = value
    assert pattern.log_prior(t) == -np.inf
    with pytest.raises(ParameterError, match="age and sex pattern"):
        pattern.arrays(t)


def _table(rows):
    return pd.DataFrame(rows, columns=["sex", "age_min", "age_max", "source"])


@pytest.mark.parametrize("rows, carried", [
    ([(s, a, a + 4, "survey") for s in ("male", "female") for a in (15, 20, 25)], True),
    ([(s, a, a + 4, "survey") for s in ("male", "female") for a in (15, 20)], False),  # two bands
    ([("female", a, a + 4, "survey") for a in range(15, 50, 5)], False),  # one sex
    ([(s, 15, 49, "survey") for s in ("male", "female")] * 3, False),  # one broad band
    ([(s, a, b, "survey") for s in ("male", "female") for a, b in ((0, 80), (15, 49), (15, 24))],
     False),  # three bands, nested
    ([(s, a, b, "survey") for s in ("male", "female") for a, b in ((15, 24), (25, 34), (35, 49), (15, 49))],
     True),  # three apart, one over them
    ([(s, a, a + 4, "anc" if s == "male" else "survey") for s in ("male", "female") for a in (15, 20, 25)],
     False),  # clinic rows carry nothing of it
])
def test_auto_fits_the_pattern_where_the_surveys_carry_it(scenario, rows, carried):
    table = _table(rows)
    years = scenario["year"].values
    assert data_carry_pattern(table) is carried
    assert (pattern_for("auto", table, years) is not None) is carried
    assert pattern_for("fit", table, years) is not None and pattern_for("fixed", table, years) is None
    with pytest.raises(ArgumentError, match="pattern must be one of auto, fit, fixed"):
        pattern_for("free", table, years)


def test_a_fit_moves_the_pattern_from_its_prior_to_the_truth(pattern_fit, pattern):
    assert pattern_fit.diagnostics.attrs["pattern"] == "fitted"  # auto: five-year groups of both sexes
    assert tuple(pattern_fit.samples["parameter"].values[6:12]) == PATTERN_NAMES
    table = pattern_fit.pattern()
    prior = pattern.natural(pattern.initial())
    for name in ("sex_ratio", "peak_age_male", "peak_age_female"):
        median = table.loc[name, "median"]
        assert abs(median - TRUE[name]) < 0.5 * abs(prior[name] - TRUE[name]), (name, median)
        assert table.loc[name, "lower"] <= TRUE[name] <= table.loc[name, "upper"], name


# Rows of women alone say nothing of men: their parameters keep the prior. One broad band a
# sex carries a little of the age curves (the band's prevalence over time depends on how young
# the infected are, through the years they stay in it): the spread stays near the prior's and
# the centre moves less than a prior standard deviation.
@pytest.mark.statistical
@pytest.mark.parametrize("groups, unseen, shift", [
    ((("female", 15, 24, 0.4), ("female", 25, 49, 0.6)), ("sex_ratio", "peak_age_male", "spread_male"), 0.5),
    ((("female", 15, 49, 0.5), ("male", 15, 49, 0.5)),
     ("peak_age_male", "spread_male", "peak_age_female", "spread_female"), 1.0),
])
def test_rows_of_one_sex_or_one_broad_band_leave_the_pattern_at_its_prior(scenario, truth, pattern, groups,
                                                                          unseen, shift):
    data = simulate_surveys(truth, range(1995, 2021, 5), n=8000, seed=6, groups=groups).drop(
        columns="true_prevalence")
    f = quiet_fit(scenario, data, walkers=24, steps=80, seed=3, pattern="fit", **SHORT)
    draws = pd.DataFrame(f.pattern_draws(), columns=PATTERN_NAMES)
    for name in unseen:
        k = PATTERN_NAMES.index(name)
        z = (draws[name].mean() - pattern.prior_mean[k]) / pattern.prior_sd[k]
        assert abs(z) < shift, (name, z)
        assert 0.6 < draws[name].std() / pattern.prior_sd[k] < 1.5, name


def test_every_replay_of_a_draw_applies_its_pattern(pattern_fit, scenario, five_year):
    f = pattern_fit
    posterior = Posterior(scenario, read_data(five_year, scenario["year"].values), LogisticIncidence(
        scenario["year"].values), AgeSexPattern(scenario["year"].values))
    for k in (0, 37):
        np.testing.assert_allclose(true_prevalence(f.parameters(k), five_year),
                                   posterior.prevalence(f.samples.values[k]), rtol=1e-12)
    # the scenarios' baseline over every draw is the fit's own estimates
    c = f.project([])
    plhiv = np.median(c.results["plhiv"].sel(scenario="baseline").values, axis=0)
    est = f.estimates().query("indicator == 'plhiv'")["median"].to_numpy()
    np.testing.assert_allclose(plhiv, est, rtol=1e-9)
    # the indicators by age group are those of each draw's parameter set
    by_age = f.indicators_by_age()["plhiv"].sel(quantile=0.5, sex="male", year=2010)
    own = [kt.indicators(kt.run(f.parameters(k)), by="age_group")["plhiv"].sel(sex="male", year=2010).values
           for k in range(f.incidence.sizes["draw"])]
    np.testing.assert_allclose(by_age.values, np.median(own, axis=0), rtol=1e-9)


def test_the_fit_file_keeps_the_pattern(pattern_fit, tmp_path):
    loaded = kt.load_fit(pattern_fit.save(tmp_path / "fit.nc"))
    pd.testing.assert_frame_equal(loaded.pattern(), pattern_fit.pattern())
    assert loaded.diagnostics.attrs["pattern_settings"] == pattern_fit.diagnostics.attrs["pattern_settings"]
    np.testing.assert_array_equal(loaded.indicators_by_age()["plhiv"].values,
                                  pattern_fit.indicators_by_age()["plhiv"].values)


def test_a_fixed_pattern_is_the_parameter_sets(scenario, five_year):
    f = quiet_fit(scenario, five_year, walkers=14, steps=4, seed=2, pattern="fixed", draws=10,
                  max_mode_evaluations=50, progress=False)
    assert f.pattern() is None and f.pattern_draws() is None and f.samples.sizes["parameter"] == 6
    assert f.diagnostics.attrs["pattern"] == "parameter set's"
    ds = f.parameters(0)
    np.testing.assert_array_equal(ds["relative_risk_age"].values, scenario["relative_risk_age"].values)
