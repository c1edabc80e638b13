"""The estimates table of a fit, its indicators by age group over the draws, and the
comparison with published estimates: each checked against the draws' own projections
through the labelled path. Chains are short here."""

import copy
import warnings

import numpy as np
import pandas as pd
import pytest

import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning, FitError, LogisticIncidence, simulate_surveys
from kestova_tools.errors import DataError, OutputError
from kestova_tools.schema import ESTIMATES, FLOW_ESTIMATES
from kestova_tools.workflows.compare import COMPARISON_COLUMNS, read_published

DRAWS = 12
SMALL = dict(walkers=14, steps=16, draws=DRAWS, max_mode_evaluations=300, progress=False, seed=2)


@pytest.fixture(scope="module")
def scenario():
    return kt.default_scenario()


@pytest.fixture(scope="module")
def small_fit(scenario):
    model = LogisticIncidence(scenario["year"].values)
    truth = scenario.copy(deep=True)
    truth["total_rate"].values[:] = model.rate(model.theta_of(1991.0, 3.0, 0.03, 2003.0, 4.0, 0.1))
    surveys = simulate_surveys(truth, range(1990, 2026, 5), n=4000, seed=3).drop(columns="true_prevalence")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        return kt.fit(scenario, surveys, **SMALL)


def quantiles(values):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return np.nanquantile(np.stack(values), [0.025, 0.5, 0.975], axis=0)


@pytest.fixture(scope="module")
def draw_runs(small_fit):
    """Each draw's projection through the labelled path: (results, indicators, by age group)."""
    runs = []
    for k in range(DRAWS):
        parameters = small_fit.parameters(draw=k)
        results = kt.run(parameters)
        runs.append((results, kt.indicators(results, parameters), kt.indicators(results, by="age_group")))
    return runs


def expected_estimates(results, ind, by_age):
    """The estimates of one run from the labelled indicators, by their definitions."""
    young = by_age["prevalence"].sel(age_group="15-24")
    out = {name: ind[name].values for name in ESTIMATES if name in ind}
    out["prevalence_all_ages"] = ind["plhiv"].values / ind["total_population"].values
    out["prevalence_15_24_male"] = young.sel(sex="male").values
    out["prevalence_15_24_female"] = young.sel(sex="female").values
    out["new_infections"] = ind["new_infections_adult"].values + ind["new_infections_child"].values
    out["hiv_deaths"] = ind["hiv_deaths_adult"].values + ind["hiv_deaths_child"].values
    return out


def test_the_estimates_are_the_quantiles_of_the_draws_projections(small_fit, scenario, draw_runs):
    table = small_fit.estimates()
    years = scenario["year"].values
    assert list(table.columns) == ["year", "indicator", "median", "lower", "upper", "units"]
    assert list(table["indicator"].unique()) == list(ESTIMATES) and len(table) == len(ESTIMATES) * years.size
    per_draw = [expected_estimates(*run) for run in draw_runs]
    for name in ESTIMATES:
        rows = table[table["indicator"] == name]
        np.testing.assert_array_equal(rows["year"], years)
        assert (rows["units"] == ESTIMATES[name][1]).all()
        expected = quantiles([d[name] for d in per_draw])
        got = rows[["lower", "median", "upper"]].to_numpy().T
        np.testing.assert_allclose(got, expected, rtol=1e-10, err_msg=name)
        assert np.isfinite(got[:, 1:]).all(), name
        if name in FLOW_ESTIMATES:  # nothing projected yet in the initial state
            assert np.isnan(got[:, 0]).all(), name
    for name in ("plhiv", "total_population", "vertical_transmission"):  # the fit's own indicators, to the bit
        got = table[table["indicator"] == name][["lower", "median", "upper"]].to_numpy().T
        np.testing.assert_array_equal(got, small_fit.indicators[name].values)
    # the population counts the living: fewer than the population array, which keeps the
    # children who died of HIV
    results = draw_runs[0][0]
    kept = results["p_total_pop"].sum(("age", "sex")).sel(year=2020).item()
    living = per_draw[0]["total_population"][years == 2020].item()
    assert living < kept - 1000
    wide = table.pivot(index="year", columns="indicator", values="median")
    assert wide.loc[2020, "prevalence_15_24_female"] > wide.loc[2020, "prevalence_15_24_male"] > 0


def test_estimates_kept_in_the_fit_file_and_written_as_csv(small_fit, tmp_path):
    back = kt.load_fit(small_fit.save(tmp_path / "fit.nc"))
    pd.testing.assert_frame_equal(back.estimates(), small_fit.estimates())
    path = small_fit.save_estimates(tmp_path / "estimates.csv")
    read = pd.read_csv(path)
    pd.testing.assert_frame_equal(read, small_fit.estimates(), check_dtype=False, rtol=1e-9)
    assert not list(tmp_path.glob(".*.part"))
    with pytest.raises(OutputError, match="no such directory"):
        small_fit.save_estimates(tmp_path / "no" / "such.csv")
    # the file of a fit that kept no estimates (as kestova wrote them before)
    older = copy.copy(small_fit)
    older.estimate_quantiles = None
    with pytest.raises(FitError, match="holds no estimates"):
        kt.load_fit(older.save(tmp_path / "old.nc")).estimates()


def test_indicators_by_age_group_of_a_fit_are_quantiles_over_its_draws(small_fit, draw_runs):
    by_age = kt.indicators(small_fit, by="age_group")
    assert by_age is kt.indicators(small_fit, by="age_group")  # computed once per fit
    assert by_age["prevalence"].dims == ("quantile", "age_group", "sex", "year")
    np.testing.assert_array_equal(by_age["quantile"], [0.025, 0.5, 0.975])
    assert {"15-24", "15-49", "50+", "80+", "0-4"} <= set(by_age["age_group"].values)
    for name in ("prevalence", "plhiv", "incidence", "on_art"):
        expected = quantiles([run[2][name].values for run in draw_runs])
        np.testing.assert_allclose(by_age[name].values, expected, rtol=1e-10, err_msg=name)
    # the same draws as the estimates table
    est = small_fit.estimates()
    young = est[est["indicator"] == "prevalence_15_24_male"]["median"].to_numpy()
    np.testing.assert_allclose(by_age["prevalence"].sel(quantile=0.5, age_group="15-24", sex="male"), young,
                               rtol=1e-12)
    assert kt.indicators(small_fit) is small_fit.indicators


# --- the comparison with published estimates ----------------------------------------

ESTIMATES_TABLE = pd.DataFrame({
    "year": [2000, 2001, 2000, 2001],
    "indicator": ["plhiv", "plhiv", "prevalence_15_49", "prevalence_15_49"],
    "median": [100.0, 120.0, 0.10, 0.12],
    "lower": [90.0, 110.0, 0.09, 0.11],
    "upper": [110.0, 130.0, 0.11, 0.13],
    "units": ["persons", "persons", "fraction", "fraction"],
})


def test_compare_gives_ratios_and_whether_the_published_lie_in_the_band():
    published = pd.DataFrame({
        "year": [2000, 2001, 2000, 2001],
        "indicator": ["plhiv", "plhiv", "prevalence_15_49", "prevalence_15_49"],
        "value": [80.0, 125.0, 0.10, 0.20],
        "lower": [70.0, np.nan, 0.095, 0.14],
        "upper": [85.0, np.nan, 0.105, 0.25],
    })
    table = kt.compare(ESTIMATES_TABLE, published)
    assert tuple(table.columns) == COMPARISON_COLUMNS
    np.testing.assert_allclose(table["ratio"], [100 / 80, 120 / 125, 1.0, 0.6])
    assert table["inside"].tolist() == [False, True, True, False]
    # 70-85 against 90-110: apart; no interval: missing; 0.095-0.105 within; 0.14-0.25 against 0.11-0.13
    assert table["overlap"].isna().tolist() == [False, True, False, False]
    assert table["overlap"].dropna().tolist() == [False, True, False]


def test_compare_reads_a_csv_and_takes_a_fit(small_fit, tmp_path):
    csv = tmp_path / "published.csv"
    csv.write_text("year,indicator,value\n2010,plhiv,900000\n2010,new_infections,60000\n")
    table = kt.compare(small_fit, csv)
    est = small_fit.estimates().set_index(["indicator", "year"])
    assert table["median"].tolist() == [est.loc[("plhiv", 2010), "median"], est.loc[("new_infections", 2010), "median"]]
    assert table["overlap"].isna().all()
    figure = kt.save_comparison_figure(small_fit, csv, tmp_path / "comparison.png")
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and figure.stat().st_size > 20_000


@pytest.mark.parametrize("rows, message", [
    ("2000,plhiv_total,100\n", "line 2, column 'indicator': 'plhiv_total' is not an estimate"),
    ("2000,plhiv,100\n2001,prevalence_15_49,12.5\n",
     "line 3, column 'value': 12.5 is not a fraction in [0, 1] for prevalence_15_49 (a percentage?"),
    ("2000,plhiv,100,120,130\n", "line 2, column 'value': 100 lies outside its interval 120-130"),
    ("2000,plhiv,100,90,\n", "line 2, column 'upper': missing value (lower and upper go together)"),
    ("2000,plhiv,100\n2000,plhiv,101\n", "line 3: plhiv in 2000 is given already (line 2)"),
    ("1960,plhiv,100\n", "line 2, column 'year': 1960 is outside the estimates' years 2000-2001"),
    ("2000,plhiv,-5\n", "line 2, column 'value': expected a finite number of 0 or more, got '-5'"),
    ("2000,plhiv,\n", "line 2, column 'value': missing value"),
])
def test_bad_published_rows_are_named(tmp_path, rows, message):
    path = tmp_path / "published.csv"
    path.write_text("year,indicator,value,lower,upper\n" + rows)
    with pytest.raises(DataError) as refused:
        kt.compare(ESTIMATES_TABLE, path)
    assert message in str(refused.value) and "\n" not in str(refused.value)


def test_published_tables_missing_columns_or_files():
    with pytest.raises(DataError, match="published: missing column 'value'"):
        read_published(pd.DataFrame({"year": [2000], "indicator": ["plhiv"]}))
    with pytest.raises(DataError, match="published, row 0, column 'indicator'"):
        read_published(pd.DataFrame({"year": [2000], "indicator": ["people"], "value": [1.0]}))
    with pytest.raises(FileNotFoundError, match="published file not found"):
        read_published("nowhere.csv")
    with pytest.raises(DataError, match="estimates: missing column 'median'"):
        kt.compare(ESTIMATES_TABLE.drop(columns="median"), pd.DataFrame({"year": [2000], "indicator": ["plhiv"],
                                                                        "value": [1.0]}))
