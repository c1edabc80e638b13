"""Adult infections, CD4 progression and HIV mortality over the sub-steps of a year."""

import numpy as np
import pytest
from model_inputs import build_parameters, copy_state, project_one_year

T = 21  # projected year; the epidemic is under way and treatment has not begun (ts_art_start 31)
REF = slice(15, 50)  # incidence reference ages


def project(inputs, curr, next_arrays=None, **options):
    inputs = dict(inputs)
    for name, value in options.items():
        inputs[f"options/{name}"] = np.int64(value)
    return project_one_year(build_parameters(inputs), T, curr, next_arrays)


def hiv_negative_reference(curr):
    return (curr["p_total_pop"][REF] - curr["p_hiv_pop"][REF]).sum(axis=0)


def yearly_rates(inputs, curr):
    N = hiv_negative_reference(curr)
    rr = inputs["incidence/relative_risk_sex"][T]
    male = inputs["incidence/total_rate"][T] * N.sum() / (N[0] + rr * N[1])
    return np.array([male, rr * male]), N


# --- infections -----------------------------------------------------------------------------


@pytest.mark.parametrize("hts_per_year", [1, 7, 10])
@pytest.mark.parametrize("rr_sex", [1.0, 1.7])
def test_infections_of_the_reference_ages_are_fixed_by_the_start_of_the_year(
        inputs, curr, hts_per_year, rr_sex):
    inputs["incidence/relative_risk_sex"][T] = rr_sex
    nxt = project(inputs, curr, hts_per_year=hts_per_year)
    rate, N = yearly_rates(inputs, curr)
    np.testing.assert_allclose(nxt["p_infections"][REF].sum(axis=0), rate * N, rtol=1e-12)
    # the weighted male and female rates give the input rate on both sexes together
    np.testing.assert_allclose((rate * N).sum(), inputs["incidence/total_rate"][T] * N.sum(), rtol=1e-14)
    assert (nxt["p_infections"][50:] > 0).all()  # older ages are infected on top of that


def test_infections_are_spread_by_relative_risk_times_the_hiv_negative_population(inputs, curr):
    start = project(inputs, curr, hts_per_year=0)
    nxt = project(inputs, curr, hts_per_year=1)
    negative = start["p_total_pop"][15:] - start["p_hiv_pop"][15:]
    risk = inputs["incidence/relative_risk_age"][:, :, T]
    rate, N = yearly_rates(inputs, curr)
    weighted = (risk * negative)[:35].sum(axis=0)
    np.testing.assert_allclose(nxt["p_infections"][15:], negative * risk * rate * N / weighted, rtol=1e-12)


def test_no_incidence_no_adult_infections(inputs, curr):
    inputs["incidence/total_rate"][T] = 0.0
    nxt = project(inputs, curr)
    assert not nxt["p_infections"][15:].any()


def hiv_negative_nobody(inputs, curr):
    curr["p_hiv_pop"][REF] = curr["p_total_pop"][REF]


def women_zero_risk_in_reference_ages(inputs, curr):
    inputs["incidence/relative_risk_age"][0:35, 1, T] = 0.0  # ages 50+ keep their risk


# (case, change, sexes that are infected)
NO_DIVISOR = [
    ("nobody HIV-negative in the reference ages", hiv_negative_nobody, []),
    ("women at zero relative risk in the reference ages", women_zero_risk_in_reference_ages, [0]),
]


@pytest.mark.parametrize("case, change, infected", NO_DIVISOR, ids=[c[0] for c in NO_DIVISOR])
def test_without_a_population_to_spread_over_there_are_no_infections(inputs, curr, case, change, infected):
    change(inputs, curr)
    nxt = project(inputs, curr)
    for key, value in nxt.items():
        assert np.isfinite(value).all(), key
    for s in (0, 1):
        assert (nxt["p_infections"][15:, s].sum() > 0) == (s in infected)


def test_new_infections_enter_the_stage_arrays_with_their_cd4_distribution(inputs, curr):
    inputs["natural_history/cd4_mortality"][...] = 0.0
    inputs["natural_history/cd4_progression"][...] = 0.0
    before = project(inputs, curr, hts_per_year=0)["h_hiv_adult"]
    nxt = project(inputs, curr)
    dist = inputs["natural_history/cd4_initial_distribution"]
    want = before + dist * nxt["p_infections"][None, 15:]
    np.testing.assert_allclose(nxt["h_hiv_adult"], want, rtol=1e-12, atol=1e-9)
    assert not nxt["p_hiv_deaths"].any() and not nxt["h_hiv_deaths_no_art"].any()


# --- progression and HIV mortality ----------------------------------------------------------


def test_hiv_deaths_are_counted_in_the_stage_and_the_single_age_arrays(inputs, curr):
    before = project(inputs, curr, hts_per_year=0)
    nxt = project(inputs, curr)
    deaths = nxt["p_hiv_deaths"][15:]
    assert (deaths > 0).all()
    np.testing.assert_allclose(nxt["h_hiv_deaths_no_art"].sum(axis=0), deaths, rtol=1e-12)
    # deaths leave the whole population and the people living with HIV of their age
    np.testing.assert_allclose(nxt["p_total_pop"][15:] + deaths, before["p_total_pop"][15:], rtol=1e-13)
    np.testing.assert_allclose(
        nxt["p_hiv_pop"][15:] + deaths - nxt["p_infections"][15:], before["p_hiv_pop"][15:], rtol=1e-12)
    # progression moves people between stages only: each group changes by its infections
    # (whose CD4 shares add up to 1) less its deaths
    dist_sums = inputs["natural_history/cd4_initial_distribution"].sum(axis=0)
    np.testing.assert_allclose(dist_sums, 1.0, rtol=1e-12)
    change = nxt["h_hiv_adult"].sum(axis=0) - before["h_hiv_adult"].sum(axis=0)
    np.testing.assert_allclose(change, nxt["p_infections"][15:] - deaths, rtol=1e-9)


@pytest.mark.parametrize("hts_per_year", [0, -3])
def test_without_substeps_the_adult_model_does_nothing(inputs, curr, hts_per_year):
    nxt = project(inputs, curr, hts_per_year=hts_per_year)
    for key in ("h_hiv_deaths_no_art", "h_hiv_deaths_art", "h_art_initiation"):
        assert not nxt[key].any(), key
    assert not nxt["p_infections"][15:].any() and not nxt["p_hiv_deaths"][15:].any()
    inputs["natural_history/cd4_mortality"][...] *= 2.0
    inputs["incidence/total_rate"][T] *= 2.0
    other = project(inputs, curr, hts_per_year=hts_per_year)
    for key in ("p_total_pop", "p_hiv_pop", "h_hiv_adult"):
        np.testing.assert_array_equal(other[key], nxt[key])


def test_progression_moves_people_one_stage_per_flow(inputs, curr):
    """One sub-step of a year: grad = -mortality - progression out + progression in."""
    inputs["incidence/total_rate"][T] = 0.0
    H = project(inputs, curr, hts_per_year=0)["h_hiv_adult"]
    nxt = project(inputs, curr, hts_per_year=1)
    mort = inputs["natural_history/cd4_mortality"]
    prog = inputs["natural_history/cd4_progression"][:6]
    flow = prog * H[:6]
    want = H - mort * H
    want[:6] -= flow
    want[1:] += flow
    np.testing.assert_allclose(nxt["h_hiv_adult"], want, rtol=1e-12)
    np.testing.assert_allclose(nxt["h_hiv_deaths_no_art"], mort * H, rtol=1e-13)


ELIG = 3  # first eligible CD4 stage in the scaling cases


# (case, scale_cd4_mortality, ts_art_start relative to T, factor below / from stage ELIG)
SCALING = [
    ("scaled from the first treatment year", 1, 0, (1.0, 0.5)),
    ("not scaled before treatment", 1, 1, (1.0, 1.0)),
    ("scaling switched off", 0, 0, (1.0, 1.0)),
]


@pytest.mark.parametrize("case, flag, offset, factor", SCALING, ids=[c[0] for c in SCALING])
def test_untreated_mortality_scaling_by_the_untreated_share(inputs, curr, case, flag, offset, factor):
    """As many adults on treatment as untreated in every cell: the scaled factor is 0.5."""
    inputs["natural_history/scale_cd4_mortality"] = np.int64(flag)
    inputs["incidence/total_rate"][T] = 0.0
    inputs["art/idx_hm_elig"][T] = ELIG
    inputs["art/adults_on_art"][:, T - 2:T + 1] = 0.0  # no initiations
    inputs["art/adults_on_art_is_percent"][:, T - 2:T + 1] = 0
    inputs["options/ts_art_start"] = np.int64(T + offset)
    H = project(inputs, curr, hts_per_year=0)["h_hiv_adult"]
    # up to the first treatment year the treated array is left as handed over
    handed = {k: np.zeros_like(v, order="F") for k, v in curr.items()}
    handed["h_art_adult"][...] = H[None] / 3.0
    nxt = project(inputs, curr, handed, hts_per_year=1)
    mort = inputs["natural_history/cd4_mortality"]
    expected = np.where(np.arange(7)[:, None, None] < ELIG, factor[0], factor[1])
    np.testing.assert_allclose(nxt["h_hiv_deaths_no_art"], expected * mort * H, rtol=1e-12)


# --- lanes of the sub-steps -----------------------------------------------------------------


def keep_only(curr, groups):
    """A copy of `curr` with the untreated adults of every (group, sex) but `groups` removed."""
    alone = copy_state(curr)
    keep = np.zeros((66, 2), dtype=bool)
    for g, s in groups:
        keep[g, s] = True
    alone["h_hiv_adult"][:, ~keep] = 0.0
    return alone


# The groups checked and, for each, the group aged into it during the year: the first and
# last groups, the groups either side of the change of sex, and groups inside the others.
@pytest.mark.parametrize("hts_per_year", [1, 10])
@pytest.mark.parametrize("groups", [
    [(0, 0), (64, 1), (65, 1)],
    [(64, 0), (65, 0), (0, 1), (1, 1)],
    [(7, 0), (8, 0), (39, 1), (40, 1), (63, 1), (64, 1)],
], ids=["ends", "change_of_sex", "inner"])
def test_each_group_takes_its_flows_from_its_own_cells(inputs, curr, groups, hts_per_year):
    """Without infections or treatment, the stages, deaths and single-age counts of a group after
    the year depend on its own cells and those ageing into it alone, wherever it lies among the
    groups: the same to the last bit whatever the other groups hold."""
    inputs["incidence/total_rate"][:] = 0.0
    full = project(inputs, curr, hts_per_year=hts_per_year)
    alone = project(inputs, keep_only(curr, groups), hts_per_year=hts_per_year)
    checked = [(g, s) for g, s in groups if g == 0 or (g - 1, s) in groups]
    assert len(checked) >= 2
    for g, s in checked:
        for key in ("h_hiv_adult", "h_hiv_deaths_no_art"):
            np.testing.assert_array_equal(alone[key][:, g, s], full[key][:, g, s], err_msg=f"{key} {g, s}")
        for key in ("p_hiv_pop", "p_hiv_deaths", "p_total_pop"):
            np.testing.assert_array_equal(alone[key][15 + g, s], full[key][15 + g, s], err_msg=f"{key} {g, s}")
        assert (full["h_hiv_deaths_no_art"][:, g, s] > 0).any()
    # a group with nobody living with HIV in it or below it keeps nobody and loses nobody
    # (children enter the first groups)
    empty = np.ones((66, 2), dtype=bool)
    empty[0] = False
    for g, s in groups:
        empty[g, s] = False
        if g < 65:
            empty[g + 1, s] = False
    assert not alone["h_hiv_adult"][:, empty].any()
    assert not alone["h_hiv_deaths_no_art"][:, empty].any()
