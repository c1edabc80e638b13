"""The built-in default scenario: plausible results, every model step in use, and the
labelled results and indicators of its run."""

import numpy as np
import pytest
import xarray as xr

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


def test_treatment_reaches_the_95_95_level_by_2030(ind):
    # 95 % diagnosed and 95 % of them treated: about 90 % of adults living with HIV
    coverage = ind["art_coverage_adult"]
    assert 0.85 <= float(coverage.sel(year=2030)) <= 0.92
    assert np.all(np.diff(coverage.sel(year=slice(2003, 2030)).values) > 0)


def test_vertical_transmission_falls_from_about_30_to_below_5_percent(ind):
    before_prevention = ind["vertical_transmission"].sel(year=slice(1980, 2001))
    assert 0.25 <= float(before_prevention.min()) and float(before_prevention.max()) <= 0.35
    assert float(ind["vertical_transmission"].sel(year=2030)) < 0.05


def _prevention_coverage(default, results):
    """Share of births to women living with HIV whose mothers are on a prevention regimen,
    by year from 2002, as the model forms it from numbers or percentages."""
    years = list(range(2002, 2031))
    mothers = default["PMTCT"].sel(year=years).sum("pmtct_regimen").values
    births = results["hiv_births"].sel(year=years).values.ravel()
    percent = default["PMTCT_input_is_percent"].sel(year=years).values != 0
    return np.where(percent, mothers / 100, np.minimum(mothers, births) / births)


def test_prevention_scales_up_without_a_dip_and_transmission_never_rises(default, results, ind):
    coverage = _prevention_coverage(default, results)
    assert np.all(np.diff(coverage) >= 0)
    assert coverage[0] > 0
    claimed = {2011: 0.65, 2015: 0.72, 2020: 0.88, 2030: 0.96}
    assert coverage[[y - 2002 for y in claimed]] == pytest.approx(list(claimed.values()), abs=0.005)
    since_prevention = ind["vertical_transmission"].sel(year=slice(2002, None)).values
    assert np.all(np.diff(since_prevention) < 0)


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
    living_15_49 = (results["h_hiv_adult"].sel(adult_age=slice(15, 49), **y).sum()
                    + results["h_art_adult"].sel(adult_age=slice(15, 49), **y).sum())
    # the living: the HIV-negative (the population arrays keep the children who died of HIV
    # alike) and those living with HIV
    people_15_49 = (results["p_total_pop"] - results["p_hiv_pop"]).sel(age=slice(15, 49), **y).sum() + living_15_49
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
    from kestova_tools.figures.summary import save_summary_figure

    path = save_summary_figure(ind, tmp_path / "summary.png", title="test")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert path.stat().st_size > 50_000


# --- the figures the scenario's documentation claims, derived from runs ---------------

@pytest.fixture(scope="module")
def history(default):
    return kt.natural_history(default)


# (sex, age at infection): claimed median survival net of other causes, published range
# (CASCADE 12.5 years at 15-24 falling to 7.9 at 45-54; South African miners 11.5, 10.5,
# 9.5, 6.3 at 15-24, 25-34, 35-44, 45+)
MEDIAN_SURVIVAL = {
    ("male", 20): (11.8, (11.5, 12.5)), ("female", 20): (12.25, (11.5, 12.5)),
    ("male", 30): (10.5, (10.0, 11.0)), ("female", 30): (10.9, (10.0, 11.0)),
    ("male", 40): (9.1, (8.5, 9.6)), ("female", 40): (9.5, (8.5, 9.6)),
    ("male", 50): (7.3, (6.3, 7.9)), ("female", 50): (7.5, (6.3, 7.9)),
}


@pytest.mark.parametrize("cohort", MEDIAN_SURVIVAL, ids=[f"{s}-{a}" for s, a in MEDIAN_SURVIVAL])
def test_median_survival_without_treatment_is_the_claimed_and_published_one(history, cohort):
    sex, age = cohort
    claimed, (low, high) = MEDIAN_SURVIVAL[cohort]
    median = float(history["median_survival"].sel(sex=sex, age_at_infection=age))
    assert median == pytest.approx(claimed, abs=0.05)
    assert low <= median <= high


def test_survival_falls_with_age_at_infection_and_other_causes_shorten_it(default, history):
    survival = history["median_survival"].sel(age_at_infection=slice(15, 60))
    assert np.all(np.diff(survival.values, axis=1) <= 0)
    assert np.all(survival.sel(sex="female") > survival.sel(sex="male"))
    # African cohorts: 9-11.5 years overall, other causes of death included
    including = kt.natural_history(default, other_causes=True)["median_survival"]
    assert 9.0 <= float(including.sel(age_at_infection=30).mean()) <= 11.5
    ten_years = history["alive_after_10_years"]
    assert ten_years.sel(age_at_infection=20).values == pytest.approx([0.62, 0.64], abs=0.01)
    assert ten_years.sel(age_at_infection=50).values == pytest.approx([0.24, 0.27], abs=0.01)


# CD4 count: claimed median years from infection at 30 (men, women), published
# (Lodi et al. 2011, deaths censored)
CD4_TIMES = {500: ((1.2, 1.2), 1.19), 350: ((4.1, 4.3), 4.19), 200: ((7.8, 8.15), 7.93)}


@pytest.mark.parametrize("count", CD4_TIMES)
def test_times_to_cd4_thresholds_are_the_claimed_and_published_ones(history, count):
    (men, women), published = CD4_TIMES[count]
    times = history[f"median_to_cd4_below_{count}"].sel(age_at_infection=30)
    assert times.values == pytest.approx([men, women], abs=0.05)
    assert float(times.mean()) == pytest.approx(published, rel=0.05)
    # faster at older ages
    by_age = history[f"median_to_cd4_below_{count}"].sel(age_at_infection=[20, 30, 40, 50])
    assert np.all(np.diff(by_age.values, axis=1) < 0)


def test_prevalence_peak_is_the_claimed_one(ind):
    assert float(ind["prevalence_15_49"].max()) == pytest.approx(0.191, abs=0.0005)
    assert int(ind["prevalence_15_49"].idxmax()) == 1999


def test_treatment_coverage_is_the_claimed_one(ind):
    coverage = ind["art_coverage_adult"].sel(year=[2020, 2025, 2030]).values
    assert coverage == pytest.approx([0.785, 0.868, 0.897], abs=0.0005)


def test_vertical_transmission_is_the_claimed_one(ind):
    vt = ind["vertical_transmission"]
    assert float(vt.sel(year=slice(1980, 1990)).mean()) == pytest.approx(0.26, abs=0.005)
    assert float(vt.sel(year=2000)) == pytest.approx(0.29, abs=0.005)
    claimed = {2010: 0.16, 2015: 0.11, 2020: 0.07, 2030: 0.043}
    assert vt.sel(year=list(claimed)).values == pytest.approx(list(claimed.values()), abs=0.005)


def _living_with_hiv_adults(results):
    return (results["h_hiv_adult"].sum("cd4") + results["h_art_adult"].sum(["art_duration", "cd4"]))


@pytest.fixture(scope="module")
def groups(results):
    return kt.indicators(results, by="age_group")


def test_young_women_carry_the_epidemic_as_in_population_surveys(results, groups):
    """Prevalence among the living aged 15-24, women against men: 1.9-3.6 times in national
    surveys from 2005 on and 2-3 times in the impact assessments from 2015; women about 60 %
    of adults living with HIV."""
    young = groups["prevalence"].sel(age_group="15-24")
    ratio = young.sel(sex="female") / young.sel(sex="male")
    since_2005, since_2015 = ratio.sel(year=slice(2005, None)), ratio.sel(year=slice(2015, None))
    assert 1.9 <= float(since_2005.min()) and float(since_2005.max()) <= 3.6
    assert 2.0 <= float(since_2015.min()) and float(since_2015.max()) <= 3.0
    assert [float(since_2005.max()), float(since_2015.max()), float(since_2015.min())] == pytest.approx(
        [3.4, 2.4, 2.0], abs=0.05)
    living_young = groups["plhiv"].sel(age_group="15-24", year=slice(2015, None))
    women_young = living_young.sel(sex="female") / living_young.sel(sex="both")
    assert [float(women_young.min()), float(women_young.max())] == pytest.approx([0.67, 0.70], abs=0.005)
    adults = _living_with_hiv_adults(results).sum("adult_age").sel(year=slice(2000, None))
    assert (adults.sel(sex="female") / adults.sum("sex")).values == pytest.approx(0.598, abs=0.015)


# sex: (ages of peak risk, mean risk at 15-19 and at 45-49 relative to the peak), and the
# five-year group of peak prevalence in 2005, as in the national surveys of the region
RISK_BY_AGE = {
    "male": ((28, 32), (0.15, 0.5), (0.3, 0.8), ("35-39",)),
    "female": ((19, 24), (0.6, 1.0), (0.15, 0.5), ("25-29", "30-34")),
}


@pytest.mark.parametrize("sex", RISK_BY_AGE)
def test_risk_by_age_is_smooth_and_in_line_with_surveys(default, groups, sex):
    peak_ages, young, older, prevalence_peak = RISK_BY_AGE[sex]
    risk = default["relative_risk_age"].sel(sex=sex, year=2005)
    peak = int(risk.idxmax())
    assert peak_ages[0] <= peak <= peak_ages[1] and float(risk.max()) == pytest.approx(1.0)
    # rising to the peak and falling after it, with no step
    steps = np.diff(risk.values)
    assert np.all(steps[: peak - 15] > 0) and np.all(steps[peak - 15:] < 0)
    assert np.all(np.abs(np.diff(steps)) < 0.05)
    assert young[0] <= float(risk.sel(adult_age=slice(15, 19)).mean()) <= young[1]
    assert older[0] <= float(risk.sel(adult_age=slice(45, 49)).mean()) <= older[1]
    five_year = [f"{a}-{a + 4}" for a in range(15, 50, 5)]
    prevalence = groups["prevalence"].sel(sex=sex, year=2005, age_group=five_year)
    assert str(prevalence.idxmax().values) in prevalence_peak


def _life_expectancy(survival):
    """Life expectancy at birth from one sex and year of ``survival_probability`` (births
    to the end of the year, ages 1-80, the open group): the person-years of the first
    year, then those of each age at its middle, then of the open group."""
    mid = survival[0] * np.cumprod(survival[1:81])  # survivors to ages 1.5, 2.5, .., 80.5
    return survival[0] + mid[:-1].sum() + mid[-1] / (1 - survival[81])


# year: (claimed men, women), or None, and the published range of the region
LIFE_EXPECTANCY = {1970: ((42.0, 45.3), (41.0, 46.0)), 2000: ((55.1, 58.0), None), 2030: ((65.0, 67.4), None)}


@pytest.mark.parametrize("year", LIFE_EXPECTANCY)
def test_life_expectancy_without_hiv_is_the_claimed_one(default, year):
    claimed, published = LIFE_EXPECTANCY[year]
    survival = default["survival_probability"].sel(year=year)
    e0 = [_life_expectancy(survival.sel(sex=s).values) for s in ("male", "female")]
    # the first year's survivors are counted at its mean, a few months too many
    assert e0 == pytest.approx(claimed, abs=0.4)
    if published:
        assert all(published[0] <= e <= published[1] for e in e0)


@pytest.mark.parametrize("born, dead", [(1971, 0.20), (2025, 0.07)])
def test_child_mortality_without_hiv_is_the_claimed_one(default, born, dead):
    """The births of a year followed to the end of the fifth year after it, in a run
    without HIV or migration."""
    p = default.copy(deep=True)
    for name in ("net_migration", "total_rate", "hc_nosocomial"):
        p[name] = xr.zeros_like(p[name])
    r = kt.run(p)
    alive = float(r["p_total_pop"].sel(age=5, year=born + 5).sum()) / float(r["births"].sel(year=born).sum())
    assert 1 - alive == pytest.approx(dead, abs=0.005)


def test_fertility_is_the_claimed_one(default):
    tfr = default["total_fertility_rate"]
    np.testing.assert_allclose(tfr, default["age_specific_fertility_rate"].sum("fertility_age"))
    claimed = {1970: 6.8, 1990: 6.3, 2000: 5.8, 2021: 4.4, 2030: 3.95}
    assert tfr.sel(year=list(claimed)).values == pytest.approx(list(claimed.values()), abs=0.02)
    assert np.all(np.diff(tfr.values) < 0)


def test_untreated_children_die_as_claimed(default):
    """The children infected around birth in one year, followed through the child arrays
    of a run without breastfeeding (so that every vertical infection is perinatal), child
    treatment, cotrimoxazole or nosocomial infections."""
    p = default.copy(deep=True)
    for name in ("breastfeeding_duration_no_art", "breastfeeding_duration_art"):
        p[name] = xr.ones_like(p[name])
    for name in ("hc_nosocomial", "ctx_val", "hc_art_val"):
        p[name] = xr.zeros_like(p[name])
    r = kt.run(p)
    born = 1995
    infected = float(r["p_infections"].sel(age=0, year=born).sum())
    alive = [float(r["hc1_hiv_pop"].sel(infection_timing=0, hc1_age=k, year=born + k).sum()) / infected
             for k in range(5)]
    assert 1 - alive[0] == pytest.approx(0.30, abs=0.03)
    assert 1 - alive[1] == pytest.approx(0.50, abs=0.03)
    assert 1 - alive[4] == pytest.approx(0.70, abs=0.04)


def test_incidence_and_initial_cd4_inputs_are_the_claimed_ones(default):
    rate = default["total_rate"]
    assert float(rate.max()) == pytest.approx(0.031, abs=0.0005) and int(rate.idxmax()) == 1994
    assert float(rate.sel(year=2030)) == pytest.approx(0.002, abs=0.0005)
    above_500 = default["cd4_initial_distribution"].sel(cd4=0)
    assert above_500.sel(adult_age=[15, 20, 40, 50]).values.T == pytest.approx(
        np.repeat([[0.69, 0.69, 0.61, 0.57]], 2, axis=0), abs=0.005)
    np.testing.assert_allclose(default["cd4_initial_distribution"].sum("cd4"), 1.0)
