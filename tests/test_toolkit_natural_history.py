"""The natural history implied by a parameter set: a cohort infected in one year and
followed through the untreated stage arrays of a run."""

import numpy as np
import pytest
import xarray as xr

import kestova_tools as kt



@pytest.fixture(scope="module")
def default():
    return kt.default_scenario()


def simple_history(default, mortality=0.0, progression=0.0, initial_stage=0):
    """The default scenario with one mortality and one progression rate for every CD4
    stage, age and sex, and every new infection starting in one stage."""
    p = default.copy(deep=True)
    p["cd4_mortality"] = xr.full_like(p["cd4_mortality"], mortality)
    p["cd4_progression"] = xr.full_like(p["cd4_progression"], progression)
    initial = np.zeros(p["cd4_initial_distribution"].shape)
    initial[initial_stage] = 1.0
    p["cd4_initial_distribution"] = (p["cd4_initial_distribution"].dims, initial)
    return p


def followed(nh, name, years):
    """The values of ``name`` at the ages of infection followed for ``years`` or more
    before the open age group 80+."""
    return nh[name].sel(age_at_infection=slice(None, 79 - years)).values


@pytest.mark.parametrize("mortality", [0.05, 0.1, 0.3])
def test_constant_mortality_gives_exponential_survival_at_every_age(default, mortality):
    nh = kt.natural_history(simple_history(default, mortality=mortality))
    median = followed(nh, "median_survival", 3 / mortality)
    assert median == pytest.approx(np.log(2) / mortality, rel=0.01)
    for years in (5, 10):
        alive = followed(nh, f"alive_after_{years}_years", years)
        # ten explicit sub-steps a year, each losing the share mortality / 10; up to the
        # interpolation between years
        assert alive == pytest.approx((1 - mortality / 10) ** (10 * years), rel=0.02)
    # nobody progresses: the cohort never falls below 500, and reaches "below 500 or dead"
    # when half of it has died
    assert np.isnan(nh["median_to_cd4_below_500"].values).all()
    np.testing.assert_allclose(nh["median_to_cd4_below_500_or_death"], nh["median_survival"])


def test_progression_times_are_net_of_deaths_and_the_composite_adds_them(default):
    rate, mortality = 0.25, 0.1
    nh = kt.natural_history(simple_history(default, mortality=mortality, progression=rate))
    # stage 0 -> 1 at rate 0.25: half below 500 after ln 2 / 0.25 years, whatever the deaths
    assert followed(nh, "median_to_cd4_below_500", 10) == pytest.approx(np.log(2) / rate, rel=0.01)
    # the time to fall below 350 is the sum of two stage durations (a gamma(2) median)
    assert followed(nh, "median_to_cd4_below_350", 20) == pytest.approx(1.678347 / rate, rel=0.01)
    # below 500 or dead: the two hazards add up
    assert followed(nh, "median_to_cd4_below_500_or_death", 10) == pytest.approx(
        np.log(2) / (rate + mortality), rel=0.02)
    # deaths only shorten the composite times, never the censored ones
    no_deaths = kt.natural_history(simple_history(default, progression=rate))
    for count in (500, 350, 200):
        name = f"median_to_cd4_below_{count}"
        np.testing.assert_allclose(nh[name], no_deaths[name], rtol=1e-9)
        assert np.all(nh[f"{name}_or_death"].values[np.isfinite(nh[name].values)]
                      < nh[name].values[np.isfinite(nh[name].values)])


def test_infections_starting_below_a_count_have_crossed_it_at_time_zero(default):
    nh = kt.natural_history(simple_history(default, progression=0.2, initial_stage=2))
    assert (nh["median_to_cd4_below_500"] == 0).all() and (nh["median_to_cd4_below_350"] == 0).all()
    assert followed(nh, "median_to_cd4_below_200", 15) == pytest.approx(1.678347 / 0.2, rel=0.01)


def test_each_cohort_is_followed_up_through_the_age_groups(default):
    # HIV mortality only from age 40: people infected at 35 all live five years, then die
    p = simple_history(default)
    mortality = np.where(p["adult_age"].values >= 40, 0.2, 0.0)
    p["cd4_mortality"] = xr.zeros_like(p["cd4_mortality"]) + xr.DataArray(mortality, dims="adult_age")
    nh = kt.natural_history(p)
    at = nh.sel(age_at_infection=[30, 34, 35, 38, 45])
    # infected at 34 or younger: everybody alive 5 years later; at 35 the cohort reaches 40
    # in its sixth year, and some die before 5 years have passed
    np.testing.assert_allclose(at["alive_after_5_years"].sel(age_at_infection=[30, 34]), 1.0)
    assert 0.8 < float(at["alive_after_5_years"].sel(age_at_infection=35).max()) < 1.0
    # from 40 on the same exponential for everybody: a median of ln 2 / 0.2 years when
    # infected at 45; infected at 35, the cohort moves into age 40 at the start of the fifth
    # year after the year of infection, 4.45 years after infection on average
    assert at["median_survival"].sel(age_at_infection=45).values == pytest.approx(np.log(2) / 0.2, rel=0.01)
    assert at["median_survival"].sel(age_at_infection=35).values == pytest.approx(4.45 + np.log(2) / 0.2, abs=0.05)
    assert np.all(at["median_survival"].sel(age_at_infection=38) < at["median_survival"].sel(age_at_infection=35))


def test_the_cohort_ignores_incidence_treatment_and_migration_inputs(default):
    base = kt.natural_history(default)
    changed = default.copy(deep=True)
    changed["total_rate"] = changed["total_rate"] * 0.3
    changed["relative_risk_sex"] = changed["relative_risk_sex"] * 2
    changed["adults_on_art"] = changed["adults_on_art"] * 0.5
    changed["idx_hm_elig"] = xr.zeros_like(changed["idx_hm_elig"])
    changed["net_migration"] = changed["net_migration"] * 10
    xr.testing.assert_allclose(kt.natural_history(changed), base, rtol=1e-9)


def test_other_causes_shorten_survival_only_when_included(default):
    net = kt.natural_history(default)
    including = kt.natural_history(default, other_causes=True)
    assert net.attrs["other_causes"] == "net of other causes" and including.attrs["other_causes"] == "included"
    shorter = including["median_survival"] < net["median_survival"]
    assert bool(shorter.sel(age_at_infection=slice(15, 60)).all())
    # the censored CD4 times do not depend on deaths of any cause
    for count in (500, 350, 200):
        np.testing.assert_allclose(including[f"median_to_cd4_below_{count}"], net[f"median_to_cd4_below_{count}"])
    # with no other-cause mortality in the parameter set the two agree
    immortal = default.copy(deep=True)
    immortal["survival_probability"] = xr.ones_like(immortal["survival_probability"])
    xr.testing.assert_allclose(kt.natural_history(immortal, other_causes=True), net, rtol=1e-9)


def test_labels_units_and_the_year_of_infection(default):
    nh = kt.natural_history(default, year=1980)
    assert nh["sex"].values.tolist() == ["male", "female"]
    assert nh["age_at_infection"].values.tolist() == list(range(15, 80))
    assert nh.attrs["year_of_infection"] == 1980 and nh.attrs["treatment"] == "none"
    for name, var in nh.data_vars.items():
        assert var.dims == ("sex", "age_at_infection")
        assert var.attrs["units"] == ("fraction" if name.startswith("alive") else "years"), name
        assert var.attrs["long_name"]
    # the natural history of the default does not change with the calendar year, net of other causes
    xr.testing.assert_allclose(nh.drop_attrs(), kt.natural_history(default).drop_attrs(), rtol=1e-9)


def test_a_follow_up_too_short_for_the_median_gives_nan(default):
    late = kt.natural_history(default, year=2026)
    assert np.isnan(late["median_survival"]).all() and np.isnan(late["alive_after_5_years"]).all()
    assert np.isfinite(late["median_to_cd4_below_500"].sel(age_at_infection=20)).all()


@pytest.mark.parametrize("year", [1970, 2031, 1900])
def test_year_of_infection_outside_the_projection_is_refused(default, year):
    with pytest.raises(ValueError, match="year of infection"):
        kt.natural_history(default, year=year)


def test_the_parameter_set_is_not_changed(default):
    before = default.copy(deep=True)
    kt.natural_history(default, other_causes=True)
    xr.testing.assert_identical(default, before)


@pytest.mark.parametrize("sub_steps", [4, 10, 25])
def test_time_since_infection_follows_the_number_of_sub_steps(default, sub_steps):
    # infections arrive over the sub-steps of the year: the curves are read at the right
    # times whatever their number, so the median of an exponential stays ln 2 / rate
    p = simple_history(default, mortality=0.2)
    p["hts_per_year"] = sub_steps
    median = followed(kt.natural_history(p), "median_survival", 15)
    euler = np.log(2) / (-sub_steps * np.log(1 - 0.2 / sub_steps))
    assert median == pytest.approx(euler, rel=0.005)
