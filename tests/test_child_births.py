"""Births to women living with HIV, given as inputs or computed from the women aged 15 to 49."""

import numpy as np
import pytest
from child_support import project

T = 36  # treatment runs since year 31: women in every treatment-duration stage
NFERT = 35


def expected_births(inputs, t, curr, nxt):
    """Births of HIV-positive women, age by age, from the women of both states."""
    ch = lambda f: inputs["children/" + f]  # noqa: E731
    asfr = inputs["demography/age_specific_fertility_rate"][:NFERT, t]
    adj = float(ch("local_adj_factor"))
    total = 0.0
    for i in range(NFERT):
        hn, hc = nxt["h_hiv_adult"][:, i, 1], curr["h_hiv_adult"][:, i, 1]
        an, ac = nxt["h_art_adult"][:, :, i, 1], curr["h_art_adult"][:, :, i, 1]
        w_next, w_curr = hn.sum() + an.sum(), hc.sum() + ac.sum()
        pop = nxt["p_total_pop"][15 + i, 1]
        prev = w_next / pop if pop != 0 else 0.0
        like_untreated = (hn + hc) / 2 + (an[0] + ac[0]) / 2
        on_art = (an[1] + ac[1]) / 2 + (an[2] + ac[2]) / 2
        frr = (adj * ch("fert_mult_by_age")[i] * ch("fert_mult_off_art") * like_untreated
               + adj * ch("fert_mult_on_art")[i] * on_art).sum()
        w_avg = (w_next + w_curr) / 2
        f = frr / w_avg if w_next > 0 else 1.0
        total += asfr[i] * (f * (ch("total_fertility_rate")[t] * w_avg) / (f * prev + 1 - prev)) / asfr.sum()
    return total


def women_avg(curr, nxt):
    w = lambda s: s["h_hiv_adult"][:, :NFERT, 1].sum(0) + s["h_art_adult"][:, :, :NFERT, 1].sum((0, 1))  # noqa: E731
    return (w(nxt) + w(curr)) / 2


@pytest.mark.parametrize(
    "change",
    [
        {},
        {"fert_mult_on_art": 0.0},  # only untreated women and treatment stage 0 count
        {"fert_mult_off_art": 0.0},  # only treatment stages 1 and 2 count
        {"fert_mult_by_age": 2.0, "local_adj_factor": 0.5},
    ],
    ids=["as given", "stages 1-2 infertile", "untreated and stage 0 infertile", "age factor and adjustment"],
)
def test_computed_births_weight_women_by_stage(inputs, curr, change):
    for field, value in change.items():
        if field == "local_adj_factor":
            inputs["children/" + field] = np.float64(value)
        else:
            inputs["children/" + field][...] = value
    nxt = project(inputs, T, curr)
    assert nxt["hiv_births"][0] > 0
    assert nxt["hiv_births"][0] == pytest.approx(expected_births(inputs, T, curr, nxt), rel=1e-12)


def test_factors_of_one_give_the_fertility_pattern_times_the_women(inputs, curr):
    for field in ("fert_mult_by_age", "fert_mult_off_art", "fert_mult_on_art"):
        inputs["children/" + field][...] = 1.0
    inputs["children/local_adj_factor"] = np.float64(1.0)
    nxt = project(inputs, T, curr)
    asfr = inputs["demography/age_specific_fertility_rate"][:NFERT, T]
    want = (asfr / asfr.sum() * inputs["children/total_fertility_rate"][T] * women_avg(curr, nxt)).sum()
    assert nxt["hiv_births"][0] == pytest.approx(want, rel=1e-12)


def test_input_mode_takes_the_given_births(inputs, curr):
    inputs["children/mat_prev_input"][T] = 1
    inputs["children/mat_hiv_births"][T] = 1234.5
    curr["h_hiv_adult"][...] = 0.0
    curr["h_art_adult"][...] = 0.0
    nxt = project(inputs, T, curr)
    assert nxt["hiv_births"][0] == 1234.5


def test_a_year_without_fertility_has_no_births(inputs, curr):
    inputs["demography/age_specific_fertility_rate"][:, T] = 0.0
    nxt = project(inputs, T, curr)
    assert nxt["hiv_births"][0] == 0.0


def test_an_age_without_women_has_prevalence_zero(inputs, curr):
    # Nobody reaches age 20 this year: next-year women of age 20 are 0, while the
    # year-start women of that age still count with a relative fertility of 1.
    age = 20
    inputs["demography/net_migration"][age, 1, T] = 0.0
    for key in ("p_total_pop", "p_hiv_pop"):
        curr[key][age - 1, 1] = 0.0
    curr["h_hiv_adult"][:, age - 16, 1] = 0.0
    curr["h_art_adult"][:, :, age - 16, 1] = 0.0
    nxt = project(inputs, T, curr)
    assert nxt["p_total_pop"][age, 1] == 0.0
    assert nxt["h_hiv_adult"][:, age - 15, 1].sum() + nxt["h_art_adult"][:, :, age - 15, 1].sum() == 0.0
    assert curr["h_hiv_adult"][:, age - 15, 1].sum() > 0.0
    births = nxt["hiv_births"][0]
    assert np.isfinite(births)
    assert births == pytest.approx(expected_births(inputs, T, curr, nxt), rel=1e-12)
