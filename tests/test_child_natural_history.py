"""Eligibility, cotrimoxazole need and factor, untreated mortality and CD4 progression of children."""

import numpy as np
import pytest
from child_support import RNG_SEED, T_ART, T_NO_ART, base_state, filled, project, quiet_children, untreated

T = T_NO_ART
RATES = ("hc1_cd4_mort", "hc2_cd4_mort", "hc1_cd4_prog", "hc2_cd4_prog")


def set_ctx(inputs, t, percent, value, effect=None):
    inputs["children/ctx_val_is_percent"][t] = int(percent)
    inputs["children/ctx_val"][t - 1] = value
    if effect is not None:
        inputs["children/ctx_effect"] = np.float64(effect)


def children_at_every_age(inputs, rng):
    """Untreated children at every age 0..13, one year older after ageing (survival 1)."""
    curr = base_state(inputs)
    for key in ("hc1_hiv_pop", "hc2_hiv_pop"):
        curr[key][:] = filled(curr[key].shape, rng)
    curr["hc2_hiv_pop"][:, :, 9, :] = 0.0
    return curr


@pytest.mark.parametrize(
    "mortality, progression, coverage",
    [(True, False, 0.0), (False, True, 0.0), (True, True, 0.4)],
    ids=["mortality only", "progression only", "both, cotrimoxazole 40%"],
)
def test_deaths_and_progression_of_untreated_children(inputs, mortality, progression, coverage):
    given = {f: inputs["children/" + f].copy() for f in RATES}
    quiet_children(inputs, T)
    for f in RATES:
        if (mortality and "mort" in f) or (progression and "prog" in f):
            inputs["children/" + f][...] = given[f]
    set_ctx(inputs, T, percent=True, value=coverage)
    factor = 1 - coverage * float(inputs["children/ctx_effect"])
    curr = children_at_every_age(inputs, np.random.default_rng(RNG_SEED))
    nxt = project(inputs, T, curr)
    assert nxt["ctx_mean"][0] == pytest.approx(factor, rel=1e-15)

    for a in [1, 2, 3, 4, 6, 10, 14]:  # age 5 gets the redistributed 4-year-olds
        pop = untreated(curr, a - 1)  # aged by a year, survival 1
        band = "hc1" if a < 5 else "hc2"
        ia = a if a < 5 else a - 5
        mort = inputs[f"children/{band}_cd4_mort"][:, :, ia][:, :, None]
        prog = inputs[f"children/{band}_cd4_prog"][:, None, None]
        deaths = pop * factor * mort
        flow = prog * ((pop - deaths)[:-1] + pop[:-1]) * 0.5
        want = pop - deaths
        want[:-1] -= flow
        want[1:] += flow
        np.testing.assert_allclose(untreated(nxt, a), want, rtol=1e-12, err_msg=f"age {a}")
        got_deaths = nxt[f"{band}_noart_aids_deaths"][:, :, ia, :]
        np.testing.assert_allclose(got_deaths, deaths, rtol=1e-12, err_msg=f"age {a}")
        if not mortality:
            # progression alone moves children between categories and keeps their number
            np.testing.assert_allclose(untreated(nxt, a).sum(0), pop.sum(0), rtol=1e-13)


# Children for the need: age 1 (x, counts half), age 3 (y, counts fully), age 7 by
# category, counted only when eligible; perinatal infections at age 0 never count.
NEED_BIRTHS = 200.0


def need_setup(inputs, elig_age, threshold):
    quiet_children(inputs, T)
    inputs["children/mat_hiv_births"][T] = NEED_BIRTHS
    inputs["children/hc_art_elig_age"][T] = elig_age
    inputs["children/hc_art_elig_cd4"][7, T] = threshold
    inputs["children/breastfeeding_duration_no_art"][:, T] = 1.0
    inputs["children/breastfeeding_duration_art"][:, T] = 1.0
    curr = base_state(inputs)
    curr["hc1_hiv_pop"][:, :, 0, :] = 1.0  # 56 children, aged 1 next year
    curr["hc1_hiv_pop"][:, :, 2, :] = 2.0  # 112 children, aged 3
    age7 = np.zeros((6, 4, 2))
    age7[:] = (10.0 ** np.arange(6))[:, None, None]  # category j holds 8 x 10**j
    curr["hc2_hiv_pop"][:, :, 1, :] = age7
    return curr


@pytest.mark.parametrize(
    "elig_age, threshold, eligible_at_7",
    [
        (15, 5, range(6)),  # every child below 15
        (8, 5, range(6)),  # younger than the eligibility age
        (7, 5, []),  # threshold at the last category: none by CD4
        (5, -1, range(6)),  # negative threshold: every category
        (5, 2, range(3, 6)),  # categories above the threshold
        (0, 0, range(1, 6)),
    ],
)
def test_cotrimoxazole_need(inputs, elig_age, threshold, eligible_at_7):
    curr = need_setup(inputs, elig_age, threshold)
    set_ctx(inputs, T, percent=False, value=0.0)
    nxt = project(inputs, T, curr)
    assert nxt["hc1_hiv_pop"][:, :, 0, :].sum() > 0.0  # infected at birth, not counted
    want = 1.5 * NEED_BIRTHS + 0.5 * 56.0 + 112.0 + sum(8 * 10.0**j for j in eligible_at_7)
    assert nxt["ctx_need"][0] == pytest.approx(want, rel=1e-13)


NEED = 1.5 * NEED_BIRTHS + 0.5 * 56.0 + 112.0  # with elig_age 5 and no eligible 7-year-old


@pytest.mark.parametrize(
    "percent, value, effect, factor",
    [
        (True, 1.0, 0.3, 0.7),
        (True, 0.25, 0.4, 0.9),
        (True, 0.6, 0.0, 1.0),
        (False, NEED / 2, 0.4, 0.8),
        (False, 2 * NEED, 0.3, 0.4),  # more children covered than in need: not clamped
        (False, NEED, 0.0, 1.0),
    ],
)
def test_cotrimoxazole_factor_scales_untreated_mortality(inputs, percent, value, effect, factor):
    mort = inputs["children/hc1_cd4_mort"].copy()
    curr = need_setup(inputs, elig_age=5, threshold=5)
    inputs["children/hc1_cd4_mort"][...] = mort
    set_ctx(inputs, T, percent, value, effect)
    nxt = project(inputs, T, curr)
    assert nxt["ctx_need"][0] == pytest.approx(NEED, rel=1e-13)
    assert nxt["ctx_mean"][0] == pytest.approx(factor, rel=1e-13)
    want = np.repeat(2.0 * factor * mort[:, :, 3][:, :, None], 2, axis=2)
    np.testing.assert_allclose(nxt["hc1_noart_aids_deaths"][:, :, 3, :], want, rtol=1e-12)


def test_no_need_for_cotrimoxazole_leaves_mortality_unchanged(inputs):
    # only an ineligible 7-year-old: the need is 0, so a number of children covered has no effect
    mort = inputs["children/hc2_cd4_mort"].copy()
    quiet_children(inputs, T)
    inputs["children/hc2_cd4_mort"][...] = mort
    inputs["children/hc_art_elig_age"][T] = 5
    inputs["children/hc_art_elig_cd4"][7, T] = 5
    set_ctx(inputs, T, percent=False, value=500.0, effect=0.5)
    curr = base_state(inputs)
    curr["hc2_hiv_pop"][:, :, 1, :] = 3.0
    nxt = project(inputs, T, curr)
    assert nxt["ctx_need"][0] == 0.0
    assert nxt["ctx_mean"][0] == 1.0
    want = np.repeat(3.0 * mort[:, :, 2][:, :, None], 2, axis=2)
    np.testing.assert_allclose(nxt["hc2_noart_aids_deaths"][:, :, 2, :], want, rtol=1e-12)


@pytest.mark.parametrize("t", [T_NO_ART, T_ART])
def test_untreated_deaths_reach_the_hiv_deaths_by_age_in_treatment_years(inputs, t):
    given = {f: inputs["children/" + f].copy() for f in RATES}
    quiet_children(inputs, t)
    for f in RATES:
        inputs["children/" + f][...] = given[f]
    inputs["children/hc_art_val"][:, t - 1 : t + 1] = 0.0
    set_ctx(inputs, t, percent=True, value=0.0)
    curr = children_at_every_age(inputs, np.random.default_rng(RNG_SEED))
    nxt = project(inputs, t, curr)
    deaths = np.concatenate([nxt["hc1_noart_aids_deaths"].sum((0, 1)), nxt["hc2_noart_aids_deaths"].sum((0, 1))])
    assert deaths.sum() > 0.0
    want = deaths if t > int(inputs["options/ts_art_start"]) else 0.0 * deaths
    np.testing.assert_allclose(nxt["p_hiv_deaths"][:15], want, rtol=1e-12)
