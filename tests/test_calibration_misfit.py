"""Misfit found and said, models compared, chains that grow by themselves.

The fixture: surveys simulated from an epidemic that resurges after 2015 (a logistic
rise and decline plus a second rise centred in 2018), 3,000 people every five years.
The logistic curve cannot rise twice; a short fit of it must be found in disagreement
with the rows named, where the spline, which can follow the resurgence, agrees with
the same rows and is preferred by the leave-one-out comparison."""

import math
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from scipy.stats import norm

import kestova_tools as kt
from kestova_tools.calibration import LogisticIncidence, Posterior, incidence_model, simulate_surveys
from kestova_tools.calibration.fitting import auto_choice, data_agreement, disagreement
from kestova_tools.calibration.predictive import predictive_p, run_chance, strongest_run
from kestova_tools.errors import ArgumentError, ConvergenceWarning, DisagreementWarning

SHORT = dict(steps=240, draws=200, max_mode_evaluations=1500, progress=False)


@pytest.fixture(scope="module")
def resurgence():
    scenario = kt.default_scenario()
    years = scenario["year"].values
    curve = LogisticIncidence(years)
    rate = curve.rate(curve.theta_of(1991.0, 3.0, 0.03, 2003.0, 4.0, 0.1))
    rate = rate + 0.02 / (1.0 + np.exp(-(years - 2018.0) / 2.0))
    truth = scenario.copy(deep=True)
    truth["total_rate"].values[:] = rate
    table = simulate_surveys(truth, range(1990, 2026, 5), n=3000, seed=1).drop(columns="true_prevalence")
    fits, caught = {}, {}
    for model in ("logistic", "spline"):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            fits[model] = kt.fit(scenario, table, model=model, seed=1, **SHORT)
        caught[model] = [w for w in seen if issubclass(w.category, DisagreementWarning)]
    return scenario, table, fits, caught


@pytest.mark.statistical
def test_a_curve_that_cannot_follow_a_resurgence_warns_naming_the_rows(resurgence):
    _, _, fits, caught = resurgence
    assert not fits["logistic"].agreement.agrees
    assert len(caught["logistic"]) == 1
    message = str(caught["logistic"][0].message)
    # the resurgence's young women of 2025, far above the fit, are named, and the advice is a flexible model
    assert "2025 survey female 15-24: observed" in message and "model='spline'" in message
    assert message in fits["logistic"].diagnostics.attrs["warnings"]
    # the same rows fitted by a curve that can follow them: no warning
    assert fits["spline"].agreement.agrees and caught["spline"] == []


@pytest.mark.statistical
def test_predictive_p_and_the_pointwise_log_likelihood_are_those_of_the_draws(resurgence):
    scenario, _, fits, _ = resurgence
    f = fits["logistic"]
    data = f.data
    assert data["predictive_p"].between(0, 1).all() and np.isfinite(data["residual"]).all()
    # the row the fit misses most has its replicated measurements almost never above it
    worst = int(np.argmax(data["residual"].to_numpy()))
    assert data["predictive_p"].iloc[worst] < 1e-3
    # every draw's log-likelihood of the rows sums to the posterior's own
    post = Posterior(scenario, data, incidence_model("logistic", scenario["year"].values))
    for k in (0, 57, 199):
        assert math.isclose(float(f.log_likelihood.values[k].sum()), post.log_likelihood(f.samples.values[k]),
                            rel_tol=1e-9, abs_tol=1e-9)


@pytest.mark.statistical
def test_loo_prefers_the_model_that_follows_the_data_and_the_fit_file_keeps_it(resurgence, tmp_path):
    _, _, fits, _ = resurgence
    table = kt.compare_models([fits["logistic"], fits["spline"]])
    assert list(table.index) == ["spline", "logistic"]
    assert table.loc["logistic", "elpd_diff"] < -table.loc["logistic", "dse"] < 0  # worse, beyond its error
    assert math.isclose(float(table["weight"].sum()), 1.0, rel_tol=1e-6)
    idata = fits["spline"].inference_data()
    assert idata["log_likelihood"]["prevalence"].shape == (1, 200, 32)
    fits["logistic"].save(tmp_path / "fit.nc")
    back = kt.load_fit(tmp_path / "fit.nc")
    np.testing.assert_array_equal(back.log_likelihood.values, fits["logistic"].log_likelihood.values)
    assert not back.agreement.agrees and back.agreement == fits["logistic"].agreement


@pytest.mark.statistical
def test_models_are_compared_on_the_same_rows_only(resurgence):
    _, _, fits, _ = resurgence
    changed = fits["spline"]  # as if fitted to other rows: a row's prevalence changed
    saved = changed.data
    try:
        changed.data = saved.assign(prevalence=saved["prevalence"].where(saved.index != 3, 0.5))
        with pytest.raises(ArgumentError, match=r"fits\[1\] was fitted to other observations"):
            kt.compare_models([fits["logistic"], changed])
    finally:
        changed.data = saved
    with pytest.raises(ArgumentError, match="at least two fits"):
        kt.compare_models([fits["logistic"]])


def _rows(residual_by_year, sexes=("female", "male")):
    """Rows of 15-24 and 25-49 by sex every five years from 1990 with the residuals given
    by year (the same for both age bands and sexes unless a dict by sex)."""
    rows = []
    for sex in sexes:
        values = residual_by_year[sex] if isinstance(residual_by_year, dict) else residual_by_year
        for year, r in zip(range(1990, 1990 + 5 * len(values), 5), values):
            rows += [{"year": year, "sex": sex, "source": "survey", "residual": r}] * 2
    return pd.DataFrame(rows)


@pytest.mark.parametrize("residuals, years, sign, missed", [
    # a missed resurgence: both sexes below, then above, the last years
    ([0.3, -0.2, -1.2, -1.4, -1.1, 1.5, 2.0, 2.4], (2015, 2025), 1, True),
    # a missed level in the middle of the series, in one sex
    ({"female": [0.2, -0.4, 2.2, 2.6, 2.1, -0.3, 0.5, -0.1], "male": [0.1, -0.5, 0.4, -0.2, 0.3, -0.6, 0.2, 0.1]},
     (2000, 2010), 1, True),
    # residuals alternating about the fit: runs of one year, none counted
    ([1.0, -1.0, 1.0, -1.0, 1.0, -1.0, 1.0, -1.0], None, 0, False),
    # a run of small residuals that chance explains
    ([0.4, 0.3, 0.5, -0.2, 0.1, -0.3, 0.2, -0.4], (1990, 2000), 1, False),
])
def test_runs_of_residuals_by_year_and_sex(residuals, years, sign, missed):
    data = _rows(residuals)
    run = strongest_run(data, data["residual"].to_numpy())
    if years is None:
        assert run is None
    else:
        assert (run.first_year, run.last_year, run.sign) == (*years, sign)
        assert (run.chance < 0.01) is missed
        assert all(data["year"].iloc[list(run.rows)].between(*years))


def test_run_chance_is_that_of_independent_normal_residuals():
    # one series of two years: a run of both years with |sum| / sqrt(2) >= z has
    # chance P(same sign and |e1 + e2| >= z sqrt 2), by numerical integration 0.0455 at z = 2
    grid = np.linspace(-8, 8, 1601)
    e1, e2 = np.meshgrid(grid, grid)
    w = norm.pdf(e1) * norm.pdf(e2) * (grid[1] - grid[0]) ** 2
    exact = float(w[(np.sign(e1) == np.sign(e2)) & (np.abs(e1 + e2) >= 2 * math.sqrt(2))].sum())
    assert abs(run_chance(2.0, (2,)) - exact) < 0.01
    assert run_chance(2.0, (8, 8)) > run_chance(2.0, (8,)) > run_chance(3.0, (8,))


def test_predictive_p_is_the_share_of_replicates_above_the_observed():
    z_obs, s_obs = np.array([0.0, -1.0]), np.array([0.5, 0.2])
    measured = 1.0 / (1.0 + np.exp(-np.array([[0.5, -1.0], [-0.5, -1.2], [np.nan, np.nan]])))
    expected = [np.mean(norm.cdf(np.array([0.5, -0.5]) / 0.5)), np.mean(norm.cdf(np.array([0.0, -0.2]) / 0.2))]
    np.testing.assert_allclose(predictive_p(measured, z_obs, s_obs), expected, rtol=1e-12)


def test_one_row_far_beyond_chance_is_a_misfit_however_few_rows_are_outside():
    rows = pd.DataFrame({"year": np.repeat(np.arange(1990, 2030, 5), 4), "sex": ["female", "male"] * 16,
                         "age_min": 15, "age_max": 49, "source": "survey", "prevalence": 0.1, "se": 0.005})
    p = np.full(32, 0.5)
    p[5] = 1e-6  # one row 4.9 standard errors above its predictive interval, the rest on the fit
    rows = rows.assign(fitted_median=0.1, fitted_lower=0.09, fitted_upper=0.11, predictive_p=p,
                       residual=np.where(p < 0.5, 4.9, 0.0))
    a = data_agreement(rows)
    assert a.extreme == (5,) and a.outside == 0 and not a.agrees
    assert "1 of 32 rows lies farther from the fit than chance explains" in disagreement(rows, a)
    p[5] = 0.01  # 2.6 standard errors: among 32 rows, chance
    assert data_agreement(rows.assign(predictive_p=p, residual=np.where(p < 0.5, 2.6, 0.0))).agrees


def test_chains_grow_until_the_limit_reproducibly_and_the_warning_names_it():
    scenario = kt.default_scenario()
    example = pd.read_csv(Path(__file__).resolve().parents[1] / "examples" / "survey-prevalence.csv")
    fits = []
    for _ in range(2):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fits.append(kt.fit(scenario, example, seed=3, steps=24, max_steps=60, draws=100,
                               max_mode_evaluations=400, progress=False))
        messages = [str(w.message) for w in caught if issubclass(w.category, ConvergenceWarning)]
        assert len(messages) == 1 and "(60 steps, the limit of max_steps=60)" in messages[0]
    d = fits[0].diagnostics.attrs
    assert d["steps"] == 60 and d["steps_asked"] == 24 and d["rounds"] >= 1
    np.testing.assert_array_equal(fits[0].samples.values, fits[1].samples.values)
    with pytest.raises(ArgumentError, match="max_seconds"):
        kt.fit(scenario, example, max_seconds=-1.0, progress=False)


def test_the_default_length_has_its_own_burn_in_and_steps_given_their_first_quarter(monkeypatch):
    from kestova_tools.calibration import fitting

    scenario = kt.default_scenario()
    example = pd.read_csv(Path(__file__).resolve().parents[1] / "examples" / "survey-prevalence.csv")
    monkeypatch.setattr(fitting, "DEFAULT_STEPS", 30)  # a default length of 30 steps, 12 of them burn-in
    monkeypatch.setattr(fitting, "DEFAULT_BURN_IN", 12)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        default = kt.fit(scenario, example, draws=50, max_mode_evaluations=400, progress=False)
        given = kt.fit(scenario, example, steps=30, draws=50, max_mode_evaluations=400, progress=False)
    d, g = default.diagnostics.attrs, given.diagnostics.attrs
    assert (d["burn_in"], d["steps_asked"]) == (12, 30) and d["steps"] >= 30
    assert (g["burn_in"], g["steps_asked"], g["steps"]) == (7, 30, 30)  # no growth when steps are given


@pytest.mark.parametrize("converged, diffs, chosen", [
    ({"a": True, "b": True, "c": True}, (-0.4, -9.0), "a"),  # the best converged: kept
    ({"a": False, "b": True, "c": True}, (-0.4, -9.0), "b"),  # b within its error of a, and converged
    ({"a": False, "b": False, "c": True}, (-0.4, -0.9), "c"),  # the best that converged among those within
    ({"a": False, "b": True, "c": True}, (-3.0, -9.0), "a"),  # b worse beyond its error: a, warning as it does
    ({"a": False, "b": False, "c": False}, (-0.4, -0.9), "a"),  # none converged: the best
])
def test_auto_prefers_a_converged_fit_only_among_those_loo_cannot_tell_apart(converged, diffs, chosen):
    table = pd.DataFrame({"elpd": [10.0, 10.0 + diffs[0], 10.0 + diffs[1]], "elpd_diff": [0.0, *diffs],
                          "dse": [0.0, 1.0, 1.0]}, index=["a", "b", "c"])
    name, why = auto_choice(table, converged)
    assert name == chosen and (why == "") is (chosen == "a")
    if why:
        assert "a's chains did not" in why


L, S, T = "logistic", "spline", "transmission"
ALL = {L: True, S: True, T: True}


@pytest.mark.parametrize("converged, misfit, gains, logistic_dse, pairwise, chosen, words", [
    # gains: elpd over the logistic's; logistic_dse: the logistic row's dse (from the table's best);
    # pairwise: the error of a gain that is not the best's, from the pointwise values;
    # misfit: the logistic fit disagrees with its data
    (ALL, False, {S: 0.1, T: 0.3}, 0.5, {S: 0.4}, L,
     "not clearly bettered (transmission +0.3 \u00b1 0.5, below 4 and twice its error)"),
    (ALL, False, {S: 30.0, T: -40.0}, 5.0, {T: 9.0}, S, "spline clearly better than the default logistic (+30.0"),
    (ALL, False, {S: 5.0, T: -2.0}, 3.0, {}, L, "(spline +5.0 \u00b1 3.0, below twice its error)"),
    (ALL, False, {S: 3.0, T: 1.0}, 0.5, {T: 0.2}, L, "(spline +3.0 \u00b1 0.5, below 4)"),
    (ALL, False, {S: 4.0, T: -1.0}, 2.0, {}, S, "at least 4 and twice its error"),  # at the limits: clear
    (ALL, False, {S: -2.0, T: -9.0}, 1.0, {}, L, None),  # the logistic is the best: nothing to say
    # a logistic that misses rows of its data: a gain of 4 is enough, whatever its error
    (ALL, True, {S: 43.8, T: -176.6}, 23.5, {T: 30.0}, S, "by at least 4 (+43.8 \u00b1 23.5), where the logistic"),
    (ALL, False, {S: 43.8, T: -176.6}, 23.5, {T: 30.0}, L, "below twice its error"),  # the same, fitting its data
    (ALL, True, {S: 3.0, T: 1.0}, 2.0, {T: 0.2}, L, "(spline +3.0 \u00b1 2.0, below 4)"),
    ({L: True, S: False, T: True}, True, {S: 43.8, T: -1.0}, 23.5, {}, L, "not converged"),
    # a gain that is not the best's is judged on its own pairwise error, not on the table's dse from the best
    ({L: True, S: False, T: True}, False, {S: 30.0, T: 10.0}, 5.0, {T: 6.0}, L,
     "spline +30.0 \u00b1 5.0 clearly better but"),
    ({L: True, S: False, T: True}, False, {S: 30.0, T: 10.0}, 5.0, {T: 4.0}, T, "transmission clearly better"),
    ({L: True, S: False, T: True}, False, {S: 30.0, T: 10.0}, 5.0, {}, L, "not converged"),  # T's error unknown
    # the logistic's chains did not converge: the best, or the best converged within its error of it
    ({L: False, S: True, T: True}, False, {S: 0.3, T: -9.0}, 0.5, {}, S, None),
    ({L: False, S: False, T: True}, False, {S: 0.3, T: 0.25}, 0.5, {T: 0.4}, T, "spline's chains did not"),
    ({L: False, S: False, T: True}, False, {S: 9.0, T: 8.0}, 0.5, {}, S, None),
])
def test_auto_keeps_the_logistic_unless_a_converged_model_is_clearly_better(converged, misfit, gains, logistic_dse,
                                                                           pairwise, chosen, words):
    elpd = pd.Series({L: -80.0, **{k: -80.0 + g for k, g in gains.items()}}).sort_values(ascending=False)
    best = elpd.index[0]
    # the table's dse of every row is from its best; the logistic's is the one given, the others' misleadingly
    # small so that a rule reading them for a gain over the logistic is caught
    dse = pd.Series({n: 0.0 if n == best else logistic_dse if n == L else 0.1 for n in elpd.index})
    table = pd.DataFrame({"elpd": elpd, "elpd_diff": elpd - elpd.iloc[0], "dse": dse})
    name, why = auto_choice(table, converged, pairwise, {L: not misfit, S: True, T: True})
    assert name == chosen
    assert (words is None and why == "") or (words is not None and words in why)


def test_pairwise_errors_are_those_of_each_pair_compared_alone():
    from kestova_tools.calibration.comparison import compare_models, pairwise_se

    scenario = kt.default_scenario()
    example = pd.read_csv(Path(__file__).resolve().parents[1] / "examples" / "survey-prevalence.csv")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # chains far too short, on purpose: they warn
        fits = {m: kt.fit(scenario, example, model=m, seed=2, steps=30, draws=60, max_mode_evaluations=300,
                          progress=False) for m in (L, S, T)}
    for reference in (L, S):
        errors = pairwise_se(fits, reference)
        assert sorted(errors) == sorted(set(fits) - {reference})
        for name, se in errors.items():
            pair = compare_models([fits[reference], fits[name]], names=[reference, name])
            assert se > 0 and math.isclose(se, float(pair["dse"].iloc[1]), rel_tol=1e-9)
    with pytest.raises(ArgumentError, match="reference"):
        pairwise_se(fits, "stacked")


@pytest.mark.parametrize("workers", [0, 1])
def test_auto_fits_the_three_models_and_keeps_the_best_by_loo(tmp_path, monkeypatch, workers):
    from kestova_tools.compute import cluster

    scenario = kt.default_scenario()
    example = pd.read_csv(Path(__file__).resolve().parents[1] / "examples" / "survey-prevalence.csv")
    started = []
    local_client = cluster.local_client
    monkeypatch.setattr(cluster, "local_client", lambda n=None: (started.append(n), local_client(n))[1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # chains far too short, on purpose
        f = kt.fit(scenario, example, model="auto", seed=2, steps=30, draws=60, max_mode_evaluations=300,
                   progress=False, workers=workers)
    assert started == [workers] * (workers > 0)  # on workers, one local cluster for the three fits
    assert f.diagnostics.attrs["workers"] == workers
    table = f.comparison
    assert sorted(table.index) == ["logistic", "spline", "transmission"] and f.model == table.index[0]
    assert list(table["elpd"]) == sorted(table["elpd"], reverse=True)
    assert f.diagnostics.attrs["model_choice"].startswith(f"auto: {f.model} chosen by PSIS-LOO")
    f.save(tmp_path / "auto.nc")
    pd.testing.assert_frame_equal(kt.load_fit(tmp_path / "auto.nc").comparison, table, check_dtype=False)
    with pytest.raises(ArgumentError, match="model_options"):
        kt.fit(scenario, example, model="auto", model_options={"tau": 1.0}, progress=False)
