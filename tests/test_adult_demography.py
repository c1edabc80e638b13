"""Ageing, survival, migration and births of the whole population, and the same events for
people living with HIV with the adult stage arrays and the entry of 14-year-olds."""

import numpy as np
import pytest
from model_inputs import build_parameters, project_one_year, zero_state_arrays

T = 5  # the projected year
AGES = np.arange(81)


def synthetic_start(hiv_share=0.1):
    """A start-of-year state: a smooth population, a share of it living with HIV at adult
    ages, held consistently by CD4 stage in the untreated adult array."""
    arrays = zero_state_arrays()
    pop = arrays["p_total_pop"]
    pop[:, 0] = 1000.0 + 10.0 * AGES
    pop[:, 1] = 1100.0 + 7.0 * AGES
    arrays["p_hiv_pop"][15:] = hiv_share * pop[15:]
    stage_share = np.array([0.3, 0.2, 0.15, 0.1, 0.1, 0.1, 0.05])
    arrays["h_hiv_adult"][...] = stage_share[:, None, None] * arrays["p_hiv_pop"][None, 15:]
    return arrays


def demography_only(inputs):
    """No adult sub-steps: p_total_pop and the adult arrays keep what the demography left."""
    inputs["options/hts_per_year"] = np.int64(0)
    return inputs


def no_deaths_no_migration(inputs):
    inputs["demography/survival_probability"][..., T] = 1.0
    inputs["demography/net_migration"][..., T] = 0.0
    return inputs


def project(inputs, curr, next_arrays=None, t=T):
    return project_one_year(build_parameters(inputs), t, curr, next_arrays)


# --- the whole population ---------------------------------------------------------------


def test_without_deaths_or_migration_everybody_ages_one_year(inputs):
    curr = synthetic_start()
    nxt = project(no_deaths_no_migration(demography_only(inputs)), curr)
    pop, start = nxt["p_total_pop"], curr["p_total_pop"]
    np.testing.assert_array_equal(pop[1:80], start[0:79])
    np.testing.assert_array_equal(pop[80], start[79] + start[80])
    assert not nxt["p_total_pop_natural_deaths"].any()

    asfr = inputs["demography/age_specific_fertility_rate"][:, T]
    births = np.sum((start[15:50, 1] + pop[15:50, 1]) * 0.5 * asfr)
    np.testing.assert_allclose(nxt["births"][0], births, rtol=1e-13)
    np.testing.assert_allclose(
        pop[0], births * inputs["demography/births_sex_prop"][:, T], rtol=1e-13
    )


def test_natural_deaths_at_every_age_including_the_open_group(inputs):
    curr = synthetic_start()
    nxt = project(demography_only(inputs), curr)
    sp = inputs["demography/survival_probability"][..., T]
    start, deaths = curr["p_total_pop"], nxt["p_total_pop_natural_deaths"]
    np.testing.assert_allclose(deaths[1:80], (1 - sp[1:80]) * start[0:79], rtol=1e-13)
    np.testing.assert_allclose(
        deaths[80], (1 - sp[80]) * start[79] + (1 - sp[81]) * start[80], rtol=1e-13
    )
    B = nxt["births"][0] * inputs["demography/births_sex_prop"][:, T]
    np.testing.assert_allclose(deaths[0], B * (1 - sp[0]), rtol=1e-13)


def test_migrants_arrive_with_part_of_the_year_survival(inputs):
    curr = synthetic_start()
    mig = inputs["demography/net_migration"][..., T].copy()
    mig[:, :] = 40.0 + 0.5 * AGES[:, None] * np.array([1.0, -1.0])[None, :]  # both signs
    inputs["demography/net_migration"][..., T] = 0.0
    staying = project(demography_only(inputs), curr)
    inputs["demography/net_migration"][..., T] = mig
    moving = project(inputs, curr)

    sp = inputs["demography/survival_probability"][..., T]
    added = moving["p_total_pop"] - staying["p_total_pop"]
    np.testing.assert_allclose(added[1:80], (1 + sp[1:80]) / 2 * mig[1:80], rtol=1e-10)
    P, D = staying["p_total_pop"][80], staying["p_total_pop_natural_deaths"][80]
    np.testing.assert_allclose(added[80], (P + 0.5 * D) / (P + D) * mig[80], rtol=1e-10)
    # age 0: surviving births (of the migrated mothers) plus the weighted migrants
    B = moving["births"][0] * inputs["demography/births_sex_prop"][:, T]
    np.testing.assert_allclose(
        moving["p_total_pop"][0], B * sp[0] + (1 + 2 * sp[0]) / 3 * mig[0], rtol=1e-12
    )
    # people living with HIV migrate at the same rate as everybody of their age
    rate = moving["p_total_pop"][16:80] / staying["p_total_pop"][16:80]
    np.testing.assert_allclose(
        moving["p_hiv_pop"][16:80], rate * staying["p_hiv_pop"][16:80], rtol=1e-12
    )


def test_births_come_from_women_of_fertility_ages_split_without_normalising(inputs):
    curr = synthetic_start()
    no_deaths_no_migration(demography_only(inputs))
    inputs["demography/births_sex_prop"][:, T] = [0.6, 0.6]
    base = project(inputs, curr)
    changed = synthetic_start()
    changed["p_total_pop"][50, 1] *= 10.0  # aged 50 at the start: 51 at the end
    changed["p_total_pop"][30, 0] *= 10.0  # a man
    other = project(inputs, changed)
    assert other["births"][0] == base["births"][0]
    np.testing.assert_allclose(base["p_total_pop"][0].sum(), 1.2 * base["births"][0], rtol=1e-14)


def set_cell(key, index, value):
    def change(inputs, curr):
        if key.startswith("state/"):
            curr[key[6:]][index] = value
        else:
            inputs[key][index] = value

    return change


def both(*changes):
    def change(inputs, curr):
        for c in changes:
            c(inputs, curr)

    return change


MIG = 250.0

# Cells whose survived population is zero take their migrants directly:
# (case, change, cell of p_total_pop, expected value from the survival of the year).
ZERO_DIVISOR = [
    ("no survivor at age 30", set_cell("demography/survival_probability", (30, 0, T), 0.0),
     (30, 0), lambda sp: 0.5 * MIG),
    ("nobody aged 29", both(set_cell("state/p_total_pop", (29, 1), 0.0),
                            set_cell("state/p_hiv_pop", (29, 1), 0.0)),
     (30, 1), lambda sp: (1 + sp[30, 1]) / 2 * MIG),
    ("no survivor at 80+", both(set_cell("demography/survival_probability", (80, 1, T), 0.0),
                                set_cell("demography/survival_probability", (81, 1, T), 0.0)),
     (80, 1), lambda sp: 0.5 * MIG),
    ("nobody aged 79 or 80+", both(set_cell("state/p_total_pop", (slice(79, 81), 0), 0.0),
                                   set_cell("state/p_hiv_pop", (slice(79, 81), 0), 0.0)),
     (80, 0), lambda sp: (1 + sp[81, 0]) / 2 * MIG),
    ("no births", set_cell("demography/age_specific_fertility_rate", (slice(None), T), 0.0),
     (0, 1), lambda sp: (2 * sp[0, 1] + 1) * MIG / 3),
    ("no newborn survives", set_cell("demography/survival_probability", (0, 0, T), 0.0),
     (0, 0), lambda sp: MIG / 3),
]


@pytest.mark.parametrize("case, change, cell, expected", ZERO_DIVISOR, ids=[c[0] for c in ZERO_DIVISOR])
def test_migrants_into_an_empty_cell_are_added_directly(inputs, case, change, cell, expected):
    curr = synthetic_start()
    inputs["demography/net_migration"][..., T] = MIG
    change(inputs, curr)
    nxt = project(demography_only(inputs), curr)
    sp = inputs["demography/survival_probability"][..., T]
    np.testing.assert_allclose(nxt["p_total_pop"][cell], expected(sp), rtol=1e-13)
    for key, value in nxt.items():
        assert np.isfinite(value).all(), key
    if cell[0] in (30, 80):
        # nobody living with HIV survives into the cell, and none migrates into it
        assert nxt["p_hiv_pop"][cell] == 0.0


# --- people living with HIV ---------------------------------------------------------------


def test_without_deaths_or_migration_the_stage_arrays_move_one_group_up(inputs):
    curr = synthetic_start()
    nxt = project(no_deaths_no_migration(demography_only(inputs)), curr)
    # (child ages also receive the year's infections of newborns)
    np.testing.assert_array_equal(nxt["p_hiv_pop"][15:80], curr["p_hiv_pop"][14:79])
    np.testing.assert_array_equal(nxt["p_hiv_pop"][80], curr["p_hiv_pop"][79] + curr["p_hiv_pop"][80])
    assert not nxt["p_hiv_pop_natural_deaths"].any()
    H, H0 = nxt["h_hiv_adult"], curr["h_hiv_adult"]
    np.testing.assert_array_equal(H[:, 1:65], H0[:, 0:64])
    np.testing.assert_allclose(H[:, 65], H0[:, 64] + H0[:, 65], rtol=1e-15)  # 80+ keeps its own
    assert not H[:, 0].any()  # no child reached adult age


def test_a_group_without_people_living_with_hiv_does_not_age(inputs):
    curr = synthetic_start()
    curr["p_hiv_pop"][25] = 0.0  # group 10 is empty by single age, not by stage
    nxt = project(no_deaths_no_migration(demography_only(inputs)), curr)
    H, H0 = nxt["h_hiv_adult"], curr["h_hiv_adult"]
    np.testing.assert_allclose(H[:, 10], H0[:, 10] + H0[:, 9], rtol=1e-15)
    assert not H[:, 11].any()
    np.testing.assert_array_equal(H[:, 12], H0[:, 11])


@pytest.mark.parametrize("art_started", [False, True])
def test_stage_arrays_follow_deaths_and_migration_of_their_age(inputs, art_started):
    curr = synthetic_start()
    inputs["demography/net_migration"][..., T] *= 3.0
    if art_started:
        curr["h_art_adult"][...] = 0.25 * curr["h_hiv_adult"][None]
        curr["p_hiv_pop"][15:] *= 1.75
        inputs["options/ts_art_start"] = np.int64(T - 1)
    nxt = project(demography_only(inputs), curr)
    held = nxt["h_hiv_adult"].sum(axis=0) + nxt["h_art_adult"].sum(axis=(0, 1))
    np.testing.assert_allclose(held, nxt["p_hiv_pop"][15:], rtol=1e-12)


def sentinel_art(value=7.0):
    arrays = zero_state_arrays()
    arrays["h_art_adult"][...] = value
    return arrays


@pytest.mark.parametrize("offset, aged", [(-1, True), (0, False), (1, False)])
def test_treated_adults_age_only_after_the_first_treatment_year(inputs, offset, aged):
    """t > ts_art_start ages, enters and rescales h_art_adult; otherwise it is left as handed."""
    curr = synthetic_start()
    curr["h_art_adult"][...] = 0.5 * curr["h_hiv_adult"][None]
    inputs["options/ts_art_start"] = np.int64(T + offset)
    nxt = project(demography_only(inputs), curr, sentinel_art())
    A = nxt["h_art_adult"]
    if aged:
        ratio = A.sum(axis=(0, 1))[1:] / nxt["h_hiv_adult"].sum(axis=0)[1:]
        np.testing.assert_allclose(ratio, 1.5, rtol=1e-12)
    else:
        assert (A == 7.0).all()


@pytest.mark.parametrize("offset", [-1, 0])
def test_fourteen_year_olds_enter_the_first_adult_group(inputs, offset):
    curr = synthetic_start()
    rng = np.random.default_rng(3)
    curr["hc2_hiv_pop"][:, :, 9, :] = rng.uniform(1, 20, (6, 4, 2))
    curr["hc2_art_pop"][:, :, 9, :] = rng.uniform(1, 20, (3, 6, 2))
    curr["hc2_hiv_pop"][:, :, 8, :] = 100.0  # aged 13: stays a child
    curr["p_hiv_pop"][14] = curr["hc2_hiv_pop"][:, :, 9].sum(axis=(0, 1)) + curr["hc2_art_pop"][:, :, 9].sum(axis=(0, 1))
    inputs["options/ts_art_start"] = np.int64(T + offset)
    nxt = project(no_deaths_no_migration(demography_only(inputs)), curr)
    dist = inputs["children/adult_cd4_dist"]
    untreated = curr["hc2_hiv_pop"][:, :, 9].sum(axis=1)  # [l, s]
    np.testing.assert_allclose(nxt["h_hiv_adult"][:, 0], dist @ untreated, rtol=1e-13)
    treated = nxt["h_art_adult"][:, :, 0]
    if offset < 0:
        want = np.einsum("kl,uls->uks", dist, curr["hc2_art_pop"][:, :, 9])
        np.testing.assert_allclose(treated, want, rtol=1e-13)
    else:
        assert not treated.any()  # before treatment begins the treated entrants are lost
