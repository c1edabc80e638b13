"""Fits on simulated surveys: what a fit holds, its file, its figure, and bitwise
reproducibility from the seed, here and on dask workers. Chains are short here."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning, FitError, LogisticIncidence, simulate_surveys

SMALL = dict(walkers=14, steps=24, draws=40, max_mode_evaluations=400, progress=False)


@pytest.fixture(scope="module")
def scenario():
    return kt.default_scenario()


@pytest.fixture(scope="module")
def truth(scenario):
    model = LogisticIncidence(scenario["year"].values)
    theta = model.theta_of(1991.0, 3.0, 0.03, 2003.0, 4.0, 0.1)
    ds = scenario.copy(deep=True)
    ds["total_rate"].values[:] = model.rate(theta)
    return ds


@pytest.fixture(scope="module")
def surveys(truth):
    table = simulate_surveys(truth, range(1990, 2026, 5), n=5000, seed=11, anc=(1995, 2005), anc_bias=0.2)
    return table.drop(columns="true_prevalence")


def quiet_fit(*args, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return kt.fit(*args, **kw)


@pytest.fixture(scope="module")
def small_fit(scenario, surveys):
    return quiet_fit(scenario, surveys, seed=5, **SMALL)


def test_fit_holds_the_posterior_summaries(small_fit, scenario, surveys):
    f = small_fit
    years = scenario["year"].values
    assert set(f.indicators.data_vars) == set(kt.INDICATORS)
    assert f.indicators["plhiv"].dims == ("quantile", "year")
    np.testing.assert_array_equal(f.indicators["quantile"], [0.025, 0.5, 0.975])
    np.testing.assert_array_equal(f.indicators["year"], years)
    plhiv = f.indicators["plhiv"].values
    assert np.all(plhiv[0] <= plhiv[1]) and np.all(plhiv[1] <= plhiv[2]) and plhiv[1, -1] > 0
    assert np.isnan(f.indicators["new_infections_adult"].values[:, 0]).all()  # the initial state
    assert f.incidence.dims == ("draw", "year") and f.incidence.shape == (40, years.size)
    assert f.samples.sizes["parameter"] == 7 and f.samples["parameter"].values[-1] == "anc_bias"
    assert len(f.data) == len(surveys)
    assert np.all(f.data["fitted_lower"] <= f.data["fitted_median"])
    assert np.all(f.data["fitted_median"] <= f.data["fitted_upper"])
    assert f.diagnostics.attrs["evaluations"] >= 14 * 24
    assert set(f.diagnostics.data_vars) == {"rhat", "ess"}

    # the median parameter set projects to the median-curve epidemic; a draw's reproduces that draw
    median = f.parameters()
    np.testing.assert_array_equal(median["total_rate"].values, np.median(f.incidence.values, axis=0))
    kt.validate_parameters(median)
    draw = f.parameters(draw=3)
    np.testing.assert_array_equal(draw["total_rate"].values, f.incidence.values[3])
    np.testing.assert_array_equal(scenario["total_rate"].values, kt.default_scenario()["total_rate"].values)
    # the quantiles are those of the draws' own projections through the labelled path
    runs = [kt.indicators(kt.run(f.parameters(draw=k)), scenario) for k in range(40)]
    for name in ("plhiv", "prevalence_15_49", "new_infections_adult", "vertical_transmission"):
        values = np.stack([r[name].values for r in runs])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            expected = np.nanquantile(values, [0.025, 0.5, 0.975], axis=0)
        np.testing.assert_allclose(f.indicators[name].values, expected, rtol=1e-12)
    with pytest.raises(IndexError):
        f.parameters(draw=40)


def test_save_load_and_figure(small_fit, tmp_path):
    path = small_fit.save(tmp_path / "fit.nc", command="kestova-fit surveys.csv")
    back = kt.load_fit(path)
    # the global attributes of every kestova file, the fit's diagnostics beside them
    with xr.open_dataset(path) as opened:
        attrs = dict(opened.attrs)
    assert attrs["Conventions"].startswith("CF-") and attrs["kestova_version"]
    assert attrs["title"].startswith("adult incidence fitted to prevalence data, logistic model, on: kestova default")
    assert attrs["source"].endswith("kestova fit of adult incidence to prevalence data")
    assert attrs["history"].endswith("kestova-fit surveys.csv (kestova " + attrs["kestova_version"] + ")")
    assert attrs["walkers"] == 14 and attrs["model"] == "logistic"
    again = kt.load_fit(back.save(tmp_path / "again.nc"))  # a saved fit saved again: one more history line
    assert again.diagnostics.attrs["history"].splitlines()[0] == attrs["history"]
    assert again.diagnostics.attrs["history"].splitlines()[1].endswith("kestova_tools.Fit.save (kestova "
                                                                         + attrs["kestova_version"] + ")")
    assert not list(tmp_path.glob(".*.part"))
    xr.testing.assert_identical(back.incidence, small_fit.incidence)
    xr.testing.assert_equal(back.indicators, small_fit.indicators)
    xr.testing.assert_equal(back.samples, small_fit.samples)
    xr.testing.assert_equal(back.prevalence, small_fit.prevalence)
    pd.testing.assert_frame_equal(back.data, small_fit.data, check_dtype=False)
    pd.testing.assert_frame_equal(back.groups, small_fit.groups, check_dtype=False)
    assert back.diagnostics.attrs["mode"] == small_fit.diagnostics.attrs["mode"]
    xr.testing.assert_identical(back.parameters(draw=2), small_fit.parameters(draw=2))
    figure = small_fit.plot(tmp_path / "fit.png")
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and figure.stat().st_size > 20_000

    not_a_fit = tmp_path / "params.nc"
    kt.save_parameters(kt.default_scenario(), not_a_fit)
    with pytest.raises(FitError, match="not a kestova fit file"):
        kt.load_fit(not_a_fit)
    with pytest.raises(FileNotFoundError):
        kt.load_fit(tmp_path / "nowhere.nc")


def test_same_seed_same_fit_bitwise_other_seed_differs(small_fit, scenario, surveys):
    again = quiet_fit(scenario, surveys, seed=5, **SMALL)
    np.testing.assert_array_equal(again.samples.values, small_fit.samples.values)
    xr.testing.assert_identical(again.indicators, small_fit.indicators)
    other = quiet_fit(scenario, surveys, seed=6, **SMALL)
    assert not np.array_equal(other.samples.values, small_fit.samples.values)


def test_two_workers_give_the_serial_fit_bitwise(small_fit, scenario, surveys, monkeypatch):
    from kestova_tools.calibration import sampling

    seen = []
    close = sampling.Evaluator.close
    monkeypatch.setattr(sampling.Evaluator, "close", lambda ev: (seen.append((ev.route, ev.remote)), close(ev)))
    on_cluster = quiet_fit(scenario, surveys, seed=5, workers=2, **SMALL)
    # the sampling and the draws' summaries at least ran on the workers, over direct connections
    assert seen[0][0] == "direct" and seen[0][1] >= 14 * 24 + 40
    np.testing.assert_array_equal(on_cluster.samples.values, small_fit.samples.values)
    np.testing.assert_array_equal(on_cluster.incidence.values, small_fit.incidence.values)
    xr.testing.assert_identical(on_cluster.indicators, small_fit.indicators)
    pd.testing.assert_frame_equal(on_cluster.data, small_fit.data)


def test_chains_grown_by_rounds_on_workers_are_the_serial_ones_bitwise(scenario, surveys):
    # chains this short fall short of the limits: max_steps lets them grow by a round or more
    # on one worker, with a CPU to spare, this process computes a share of every round too
    grown = [quiet_fit(scenario, surveys, seed=5, max_steps=40, workers=w, **SMALL) for w in (0, 1)]
    assert [f.diagnostics.attrs["rounds"] for f in grown] == [grown[0].diagnostics.attrs["rounds"]] * 2
    assert grown[0].diagnostics.attrs["rounds"] >= 1 and grown[0].diagnostics.attrs["steps"] > 24
    np.testing.assert_array_equal(grown[1].samples.values, grown[0].samples.values)
    xr.testing.assert_identical(grown[1].indicators, grown[0].indicators)


def test_a_cluster_given_by_its_scheduler_address_gives_the_serial_fit(small_fit, scenario, surveys):
    from kestova_tools.workflows.batch import local_client

    with local_client(1) as client:
        remote = quiet_fit(scenario, surveys, seed=5, scheduler=client.scheduler.address, **SMALL)
    np.testing.assert_array_equal(remote.samples.values, small_fit.samples.values)
    xr.testing.assert_identical(remote.indicators, small_fit.indicators)


def test_short_chains_warn_and_spline_model_fits(scenario, surveys):
    with pytest.warns(ConvergenceWarning, match="R-hat|effective sample size"):
        f = kt.fit(scenario, surveys, model="spline", seed=1, walkers=34, steps=8, draws=20,
                   max_mode_evaluations=300, progress=False)
    assert f.model == "spline" and f.samples.sizes["parameter"] == 17
    assert np.all(f.incidence.values[:, 0] > 0)


def test_an_epidemic_still_rising_is_fitted_by_the_logistic_curve(scenario):
    """Incidence rising to 2030 with no decline: the mode puts the decline after 2015, where
    a share of the level in 2015 would leave the sixth parameter a range narrower than the
    first balls of walkers (late_floor leaves it a half-line)."""
    years = scenario["year"].values
    rising = scenario.copy(deep=True)
    rising["total_rate"].values[:] = 0.016 / (1.0 + np.exp(-(years - 2005.0) / 8.0)) * (years >= 1975)
    data = simulate_surveys(rising, range(1990, 2026, 5), n=3000, seed=1).drop(columns="true_prevalence")
    f = quiet_fit(scenario, data, seed=1, walkers=16, steps=20, draws=40, max_mode_evaluations=1500)
    assert f.samples.sizes["draw"] == 40 and np.all(np.isfinite(f.incidence.values))
    assert np.all(np.diff(np.median(f.incidence.sel(year=slice(1990, 2015)).values, axis=0)) > 0)


@pytest.mark.parametrize("kw, message", [
    (dict(walkers=7), "walkers must be even"),
    (dict(walkers=10), "at least 14"),
    (dict(draws=10_000), "draws must be 1-"),
    (dict(seed=-1), "seed must be"),
    (dict(model="cubic"), "unknown incidence model"),
    (dict(workers=-1), "workers must be"),
    # every count is a whole number, never a boolean, a float or a text
    (dict(walkers="16"), r"walkers must be a whole number >= 2, got '16'"),
    (dict(steps=8.0), r"steps must be a whole number >= 1, got 8.0"),
    (dict(draws="10"), r"draws must be a whole number >= 1, got '10'"),
    (dict(seed=True), r"seed must be a whole number >= 0, got True"),
    (dict(workers=True), r"workers must be a whole number >= 0, got True"),
    (dict(max_mode_evaluations="300"), r"max_mode_evaluations must be a whole number >= 1"),
])
def test_bad_settings_are_refused(scenario, surveys, kw, message):
    settings = {**SMALL, **kw}
    with pytest.raises(ValueError, match=message):
        kt.fit(scenario, surveys, **settings)


def test_the_same_data_give_the_same_fit_whatever_the_first_year(truth, surveys):
    """Priors in calendar years: projections starting in 1970 and 1980 give nearly the
    same posterior mode and fitted prevalence in the years of the data."""
    from kestova_tools.inputs.years import select_years

    fits = [quiet_fit(select_years(truth, first, 2030), surveys, seed=5, **SMALL) for first in (1970, 1980)]
    modes = [np.array(f.diagnostics.attrs["mode"]) for f in fits]
    np.testing.assert_allclose(modes[1][[0, 3]], modes[0][[0, 3]], atol=1.0)  # start and decline years
    np.testing.assert_allclose(fits[1].data["fitted_median"], fits[0].data["fitted_median"], rtol=0.05)


ONE_YEAR = pd.DataFrame({"year": [2005] * 3, "sex": ["female", "male", "both"], "age_min": 15, "age_max": 49,
                         "prevalence": [0.12, 0.08, 0.10], "n": 2000})


@pytest.mark.parametrize("data, warning, match", [
    # too little data: no length of chain helps, and the message says so
    (ONE_YEAR, ConvergenceWarning, r"3 rows of 1 year: 2005\) cannot inform the curve's 6 parameters"),
    # short chains: the steps to ask for
    ("example", ConvergenceWarning, r"run longer chains: steps=\d+ \(now 24\)"),
    # a fraction given as a percentage below 1 (0.9 meaning 0.9 %)
    ("percent", kt.errors.DisagreementWarning,
     r"the fit does not match the data: \d+ of 40 rows .*: \d{4} (survey|anc) (male|female) \d+-\d+: observed "
     r".*divide them by 100"),
])
def test_warnings_give_the_cause_and_no_numpy_warning_escapes(scenario, data, warning, match):
    from pathlib import Path

    example = pd.read_csv(Path(__file__).resolve().parents[1] / "examples" / "survey-prevalence.csv")
    if isinstance(data, str):  # the example's fractions, or them times 3.5 as if percentages below 1
        data = example if data == "example" else example.assign(prevalence=np.minimum(example["prevalence"] * 3.5, 0.99))
    table = data
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error")  # a NumPy warning fails the fit
        warnings.simplefilter("always", kt.KestovaWarning)
        f = kt.fit(scenario, table, seed=2, **SMALL)
    assert any(issubclass(w.category, warning) and re.search(match, str(w.message)) for w in caught), \
        [str(w.message) for w in caught]
    assert all("\n" not in str(w.message) for w in caught)
    if warning is kt.errors.DisagreementWarning:
        assert not f.agreement.agrees and str(caught[-1].message) in f.diagnostics.attrs["warnings"]


def test_disagreement_names_the_farthest_rows_and_stays_quiet_when_the_fit_agrees():
    from kestova_tools.calibration.fitting import data_agreement, disagreement

    rows = pd.DataFrame({"year": [2000, 2005, 2010, 2015], "sex": ["female", "male", "both", "female"],
                         "age_min": [15, 15, 15, 25], "age_max": [24, 49, 49, 49], "source": "survey",
                         "prevalence": [0.2, 0.1, 0.15, 0.12], "se": 0.01})
    fitted = rows.assign(fitted_median=rows["prevalence"], fitted_lower=rows["prevalence"] - 0.01,
                         fitted_upper=rows["prevalence"] + 0.01)
    assert disagreement(fitted, data_agreement(fitted)) is None
    fitted["fitted_median"] = [0.2, 0.05, 0.02, 0.3]  # three rows far off, the 2010 row the farthest
    message = disagreement(fitted, data_agreement(fitted))
    assert message is not None and "3 of 4 rows" in message and "at most 2" in message
    assert message.index("2010 survey both 15-49: observed 15% (13.1-17.1%), fitted 2%") < message.index("2005 survey")
    assert "2000" not in message and "divide" not in message
