"""The built-in default scenario: plausible results, every model step in use, and the
labelled results and indicators of its run."""

import numpy as np
import pytest

import kestova_tools as kt


@pytest.fixture(scope="module")
def default():
    return kt.default_scenario()


@pytest.fixture(scope="module")
def results(default):
    return kt.run(default)


@pytest.fixture(scope="module")
def ind(results, default):
    return kt.indicators(results, default)


def test_scenario_shape(default):
    assert default["year"].values[[0, -1]].tolist() == [1970, 2030]
    assert default.sizes["year"] == 61
    assert int(default["hts_per_year"]) == 10
    assert 2000 <= 1970 + int(default["ts_art_start"]) <= 2004


def test_adult_prevalence_peaks_between_10_and_25_percent_in_the_late_1990s(ind):
    prevalence = ind["prevalence_15_49"]
    assert 0.10 <= float(prevalence.max()) <= 0.25
    assert 1996 <= int(prevalence.idxmax()) <= 2001


def test_treatment_covers_more_than_60_percent_of_adults_by_2030(ind):
    assert float(ind["art_coverage_adult"].sel(year=2030)) > 0.60


def test_vertical_transmission_falls_from_about_30_to_below_10_percent(ind):
    before_prevention = ind["vertical_transmission"].sel(year=slice(1980, 2001))
    assert 0.25 <= float(before_prevention.max()) <= 0.35
    assert float(ind["vertical_transmission"].sel(year=2030)) < 0.10


def test_population_grows_every_year(ind):
    assert np.all(np.diff(ind["total_population"].values) > 0)


def test_no_negative_or_non_finite_value_in_any_output(results):
    for name, da in results.data_vars.items():
        assert np.all(np.isfinite(da.values)), name
        assert da.values.min() >= 0.0, name


def _years(da, start):
    return da.sel(year=slice(start, None))


# (what the scenario must exercise, check on the inputs and results)
EXERCISED = {
    "adult targets as numbers, then proportions": lambda p, r: (
        _years(p["adults_on_art_is_percent"], 2003).isel(sex=1).values.tolist()
        == sorted(_years(p["adults_on_art_is_percent"], 2003).isel(sex=1).values.tolist())
        and {0, 1} <= set(_years(p["adults_on_art_is_percent"], 2003).values.ravel().tolist())
    ),
    "child targets total and age-specific": lambda p, r: (
        {0, 1} <= set(_years(p["hc_art_is_age_spec"], 2004).values.tolist())
        and float(r["hc_art_init"].sel(child_art_group=[1, 2, 3]).where(p["hc_art_is_age_spec"] == 1).sum()) > 0
    ),
    "child targets as numbers and proportions": lambda p, r: {0, 1} <= set(_years(p["hc_art_isperc"], 2004).values.tolist()),
    "prevention numbers and percentages": lambda p, r: (
        {0, 1} <= set(p["PMTCT_input_is_percent"].values.tolist())
        and float(p["PMTCT"].where(p["PMTCT_input_is_percent"] == 0).sum()) > 0
    ),
    "cotrimoxazole lowers child mortality": lambda p, r: float(r["ctx_mean"].sel(year=2020)) < 1.0,
    "adult treatment: initiations, deaths and dropout": lambda p, r: (
        float(r["h_art_initiation"].sum()) > 0 and float(r["h_hiv_deaths_art"].sum()) > 0
        and float(p["dropout"].max()) > 0
    ),
    "children on treatment in both bands": lambda p, r: (
        float(r["hc1_art_pop"].sel(year=2015).sum()) > 0 and float(r["hc2_art_pop"].sel(year=2015).sum()) > 0
    ),
    "breastfeeding infections after the first year": lambda p, r: (
        float(r["hc1_hiv_pop"].sel(infection_timing=3, hc1_age=1).sum()) > 0
    ),
    "children reach adult ages": lambda p, r: float(r["h_hiv_adult"].sel(adult_age=15, year=2000).sum()) > 0,
    "nosocomial infections while child treatment runs": lambda p, r: (
        float(p["hc_nosocomial"].sel(year=slice(1970 + int(p["ts_art_start"]) + 1, None)).max()) > 0
    ),
    "untreated mortality scaled by the treated share": lambda p, r: int(p["scale_cd4_mortality"]) == 1,
    "births to women with HIV computed, not given": lambda p, r: not p["mat_prev_input"].any(),
}


@pytest.mark.parametrize("check", EXERCISED.values(), ids=EXERCISED.keys())
def test_scenario_exercises_every_step(default, results, check):
    assert check(default, results)


def test_results_are_labelled_with_years_and_dimensions(results):
    assert list(results.data_vars) == [
        "p_total_pop", "births", "p_total_pop_natural_deaths", "p_hiv_pop",
        "p_hiv_pop_natural_deaths", "h_hiv_adult", "h_art_adult", "h_hiv_deaths_no_art",
        "p_infections", "h_hiv_deaths_art", "h_art_initiation", "p_hiv_deaths", "hc1_hiv_pop",
        "hc2_hiv_pop", "hc1_art_pop", "hc2_art_pop", "hc1_noart_aids_deaths",
        "hc2_noart_aids_deaths", "hc1_art_aids_deaths", "hc2_art_aids_deaths", "hiv_births",
        "hc_art_total", "hc_art_init", "hc_art_need_init", "ctx_need", "ctx_mean",
    ]
    assert results["hc2_hiv_pop"].dims == ("hc2_cd4", "infection_timing", "hc2_age", "sex", "year")
    assert results["hc2_age"].values.tolist() == list(range(5, 15))
    assert results["sex"].values.tolist() == ["male", "female"]
    # the base population of 1970 is the first saved year
    np.testing.assert_array_equal(
        results["p_total_pop"].sel(year=1970).values, kt.default_scenario()["base_pop"].values
    )


def test_indicators_agree_with_the_arrays_they_summarise(results, ind, default):
    y = {"year": 2010}
    people_15_49 = results["p_total_pop"].sel(age=slice(15, 49), **y).sum()
    living_15_49 = (results["h_hiv_adult"].sel(adult_age=slice(15, 49), **y).sum()
                    + results["h_art_adult"].sel(adult_age=slice(15, 49), **y).sum())
    assert float(ind["prevalence_15_49"].sel(y)) == pytest.approx(float(living_15_49 / people_15_49))
    negatives_2009 = (results["p_total_pop"] - results["p_hiv_pop"]).sel(age=slice(15, 49), year=2009).sum()
    infections = results["p_infections"].sel(age=slice(15, 49), **y).sum()
    assert float(ind["incidence_15_49"].sel(y)) == pytest.approx(float(infections / negatives_2009))
    # children's infections of 2010: vertical ones plus the nosocomial input of that year
    child_0_4 = float(results["p_infections"].sel(age=slice(0, 4), **y).sum())
    vertical = float(ind["vertical_transmission"].sel(y) * results["hiv_births"].sel(y))
    assert child_0_4 - vertical == pytest.approx(float(default["hc_nosocomial"].sel(y)))
    assert float(ind["art_coverage_adult"].sel(y)) == pytest.approx(
        float(ind["adults_on_art"].sel(y) / ind["plhiv_adult"].sel(y))
    )


def test_flow_indicators_are_missing_in_the_initial_year_only(ind):
    first, second = ind.sel(year=1970), ind.sel(year=1971)
    for name in ("new_infections_adult", "hiv_deaths_child", "births_to_women_with_hiv", "incidence_15_49"):
        assert np.isnan(first[name]) and np.isfinite(second[name]), name
    assert float(first["total_population"]) == pytest.approx(5.0e6)


def test_summary_figure_is_a_png(ind, tmp_path):
    from kestova_tools.plot import save_summary_figure

    path = save_summary_figure(ind, tmp_path / "summary.png", title="test")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert path.stat().st_size > 50_000
