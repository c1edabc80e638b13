"""Indicators by age group and sex: people living with HIV from the stage arrays of adults
and children, populations of the living, the broad bands agreeing with the yearly indicators."""

import kestova_tools as kt
import numpy as np
import pytest
from kestova_tools.data.indicators import (
    age_group_arrays,
    band_sums,
    living_by_age,
    plhiv_by_age,
)
from kestova_tools.errors import ArgumentError
from kestova_tools.schema import STATE_DIMS, AgeBand

FIVE_YEAR = [f"{a}-{a + 4}" for a in range(0, 80, 5)] + ["80+"]


@pytest.fixture(scope="module")
def default_run():
    scenario = kt.default_scenario()
    results = kt.run(scenario)
    return results, kt.indicators(results, scenario), kt.indicators(results, by="age_group")


def test_groups_add_up_to_the_yearly_indicators(default_run):
    _, ind, groups = default_run
    both = groups.sel(sex="both")
    five = both.sel(age_group=FIVE_YEAR)
    np.testing.assert_allclose(five["population"].sum("age_group"), ind["total_population"], rtol=1e-12)
    np.testing.assert_allclose(five["plhiv"].sum("age_group"), ind["plhiv"], rtol=1e-12)
    np.testing.assert_allclose(both["plhiv"].sel(age_group=["0-4", "5-9", "10-14"]).sum("age_group"),
                               ind["plhiv_child"], rtol=1e-12)
    np.testing.assert_allclose(both["on_art"].sel(age_group=FIVE_YEAR[3:]).sum("age_group"),
                               ind["adults_on_art"], rtol=1e-12)
    np.testing.assert_allclose(both["prevalence"].sel(age_group="15-49"), ind["prevalence_15_49"], rtol=1e-12)
    np.testing.assert_allclose(both["incidence"].sel(age_group="15-49"), ind["incidence_15_49"], rtol=1e-12)
    # the sexes add up to both
    np.testing.assert_allclose(groups["plhiv"].sel(sex=["male", "female"]).sum("sex"), both["plhiv"], rtol=1e-12)
    assert groups["age_last"].sel(age_group="50+") == 80
    assert np.isnan(groups["incidence"].isel(year=0)).all()


def _outputs(n_steps=2):
    """Zero arrays of a run's shapes, saved at ``n_steps`` steps."""
    shapes = {"age": 81, "sex": 2, "cd4": 7, "adult_age": 66, "art_duration": 3, "hc1_cd4": 7, "hc2_cd4": 6,
              "infection_timing": 4, "hc1_age": 5, "hc2_age": 10}
    return {name: np.zeros(tuple(shapes[d] for d in STATE_DIMS[name]) + (n_steps,), order="F")
            for name in ("p_total_pop", "p_hiv_pop", "p_infections", "h_hiv_adult", "h_art_adult",
                         "hc1_hiv_pop", "hc2_hiv_pop", "hc1_art_pop", "hc2_art_pop")}


def test_a_band_counts_the_living_not_the_children_who_died():
    """Age 16: 1,000 people in p_total_pop of whom 300 are in p_hiv_pop; only 50 live with
    HIV (the other 250 died of HIV as children and are kept in both arrays): 700 are
    HIV-negative, 750 are alive, prevalence is 50 / 750 and not 300 / 1,000. Age 3:
    a child on treatment and two untreated, of 100."""
    out = _outputs()
    out["p_total_pop"][16, 1] = 1000.0
    out["p_hiv_pop"][16, 1] = 300.0
    out["h_hiv_adult"][2, 1, 1] = 30.0
    out["h_art_adult"][0, 3, 1, 1] = 20.0
    out["p_total_pop"][3, 0] = 100.0
    out["p_hiv_pop"][3, 0] = 3.0
    out["hc1_hiv_pop"][1, 0, 3, 0] = 2.0
    out["hc1_art_pop"][2, 1, 3, 0] = 1.0
    plhiv = plhiv_by_age(out)
    assert plhiv[16, 1, 0] == 50.0 and plhiv[3, 0, 0] == 3.0 and plhiv.sum() == 2 * 53.0
    assert living_by_age(out)[16, 1, 0] == 750.0
    arrays = age_group_arrays(out, [0, 1], (AgeBand(15, 24), AgeBand(0, 80)))
    assert arrays["prevalence"][0, 1, 1] == pytest.approx(50.0 / 750.0)
    assert arrays["prevalence"][1, 2, 1] == pytest.approx(53.0 / 850.0)
    assert arrays["art_coverage"][1, 2, 1] == pytest.approx(21.0 / 53.0)
    assert np.isnan(arrays["prevalence"][0, 0, 1])  # no men of 15-24: missing, no warning


def test_band_sums_by_sex():
    by_age = np.arange(81 * 2 * 1, dtype=float).reshape(81, 2, 1)
    sums = band_sums(by_age, (AgeBand(0, 0), AgeBand(79, 80)))
    np.testing.assert_array_equal(sums[:, :, 0], [[0, 1, 1], [158 + 160, 159 + 161, 638]])


@pytest.mark.parametrize("call, message", [
    (lambda r: kt.indicators(r, by="age"), "by must be None or 'age_group'"),
    (lambda r: kt.indicators(r.drop_vars("hc1_art_pop"), by="age_group"), "no variable 'hc1_art_pop'"),
    (lambda r: kt.indicators(np.zeros(3), by="age_group"), "must be the xarray Dataset"),
])
def test_refusals(default_run, call, message):
    with pytest.raises(ArgumentError, match=message):
        call(default_run[0])
