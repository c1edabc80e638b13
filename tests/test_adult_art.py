"""Adult treatment within the sub-steps: targets, allocation of initiations, flows on treatment."""

import numpy as np
import pytest
from model_inputs import build_parameters, copy_state, load_inputs, project_one_year, state_at_end_of

T = 21  # projected year, made the first treatment year below
ELIG = 4  # first eligible CD4 stage in year T
STAGES = np.arange(7)[:, None, None]


@pytest.fixture
def art_inputs(inputs):
    """Treatment from year T, one sub-step a year, stage ELIG and above eligible."""
    inputs["options/ts_art_start"] = np.int64(T)
    inputs["options/hts_per_year"] = np.int64(1)
    inputs["art/idx_hm_elig"][T] = ELIG
    return inputs


def set_targets(inputs, values, percent=(0, 0, 0)):
    """Targets of both sexes for the years T - 2, T - 1, T."""
    inputs["art/adults_on_art"][:, T - 2:T + 1] = np.asarray(values, dtype=float)[None, :]
    inputs["art/adults_on_art_is_percent"][:, T - 2:T + 1] = np.asarray(percent, dtype=np.int32)[None, :]


def project(inputs, curr, next_arrays=None, **options):
    inputs = dict(inputs)
    for name, value in options.items():
        inputs[f"options/{name}"] = np.int64(value)
    return project_one_year(build_parameters(inputs), T, curr, next_arrays)


def untreated_at_start(inputs, curr):
    """Untreated adults when the sub-steps begin (after ageing, deaths and migration)."""
    return project(inputs, curr, hts_per_year=0)["h_hiv_adult"]


def handed_with_treated(curr, treated):
    handed = {k: np.zeros_like(v, order="F") for k, v in curr.items()}
    handed["h_art_adult"][...] = treated
    return handed


def eligible_total(H, first=ELIG):
    return H[first:].sum(axis=(0, 1))


# --- targets ----------------------------------------------------------------------------------

# One sub-step (X = 1, years T - 1 and T weighted 1/2 each), nobody on treatment yet, so the
# initiations of each sex are the target: (case, targets of T - 1 and T, flags, target from E).
TARGETS = [
    ("numbers", (2000.0, 3000.0), (0, 0), lambda E: 0.5 * 2000.0 + 0.5 * 3000.0),
    ("proportions", (0.02, 0.04), (1, 1), lambda E: 0.03 * E),
    ("number then proportion", (2000.0, 0.04), (0, 1), lambda E: 0.04 / 1.5 * E),
    ("proportion then number", (0.02, 3000.0), (1, 0), lambda E: 0.5 * 0.02 * E + 0.5 * 3000.0),
]


@pytest.mark.parametrize("case, values, flags, target", TARGETS, ids=[c[0] for c in TARGETS])
def test_target_of_each_interpolation_case(art_inputs, curr, case, values, flags, target):
    set_targets(art_inputs, (0.0,) + values, (0,) + flags)
    H = untreated_at_start(art_inputs, curr)
    nxt = project(art_inputs, curr)
    started = nxt["h_art_initiation"].sum(axis=(0, 1))
    E = eligible_total(H)
    np.testing.assert_allclose(started, [target(E[0]), target(E[1])], rtol=1e-12)
    assert not nxt["h_art_initiation"][:ELIG].any()


# (sub-steps, targets of T - 2, T - 1, T, initiations of the year); without deaths or dropout
# on treatment the year's initiations are the largest target of its sub-steps.
SUBSTEP_TARGETS = [
    (4, (1000.0, 2000.0, 4000.0), 3000.0),  # rising: the last sub-step's 0.5 a(T-1) + 0.5 a(T)
    (4, (8000.0, 2000.0, 4000.0), 3500.0),  # first sub-step: 0.25 a(T-2) + 0.75 a(T-1)
    (2, (0.0, 3000.0, 1000.0), 3000.0),     # at mid-year exactly a(T-1); never stopped after
    (3, (0.0, 0.0, 0.0), 0.0),
]


@pytest.mark.parametrize("hts_per_year, values, started", SUBSTEP_TARGETS)
def test_number_targets_over_the_substeps(art_inputs, curr, hts_per_year, values, started):
    art_inputs["art/mortality"][...] = 0.0
    art_inputs["art/dropout"][T] = 0.0
    set_targets(art_inputs, values)
    nxt = project(art_inputs, curr, hts_per_year=hts_per_year)
    np.testing.assert_allclose(nxt["h_art_initiation"].sum(axis=(0, 1)), started, rtol=1e-12)
    np.testing.assert_allclose(nxt["h_art_adult"].sum(axis=(0, 1, 2)), started, rtol=1e-12)


def test_a_target_below_those_treated_starts_nobody_and_stops_nobody(art_inputs, curr):
    art_inputs["art/mortality"][...] = 0.0
    art_inputs["art/dropout"][T] = 0.0
    set_targets(art_inputs, (100.0, 100.0, 100.0))
    H = untreated_at_start(art_inputs, curr)
    treated = np.broadcast_to(H[None] / 3.0, (3, 7, 66, 2))
    nxt = project(art_inputs, curr, handed_with_treated(curr, treated))
    assert not nxt["h_art_initiation"].any()
    np.testing.assert_allclose(
        nxt["h_art_adult"].sum(axis=(0, 1, 2)), treated.sum(axis=(0, 1, 2)), rtol=1e-12)


@pytest.mark.parametrize("flags", [(0, 0), (1, 1), (0, 1), (1, 0)])
def test_nothing_eligible_nothing_moves_on_treatment(art_inputs, curr, flags):
    art_inputs["art/idx_hm_elig"][T] = 7
    set_targets(art_inputs, (0.3, 0.3, 0.3), (0,) + flags)
    nxt = project(art_inputs, curr, handed_with_treated(curr, 7.0), hts_per_year=10)
    assert not nxt["h_art_initiation"].any()
    assert not nxt["h_hiv_deaths_art"].any()
    assert (nxt["h_art_adult"] == 7.0).all()
    for key, value in nxt.items():
        assert np.isfinite(value).all(), key


def test_stages_no_longer_eligible_keep_their_treated_unchanged(art_inputs, curr):
    """Only eligible stages die, change duration stage, drop out and count as treated."""
    art_inputs["art/dropout"][T] = 0.05
    mort = art_inputs["art/mortality"] * art_inputs["art/mortaility_time_rate_ratio"][:, T, None, None, None]
    treated = np.full((3, 7, 66, 2), 10.0, order="F")
    on_treatment = (treated * (1.0 - mort - 0.05))[:, ELIG:].sum(axis=(0, 1, 2))
    art_inputs["art/adults_on_art"][:, T - 2:T + 1] = (on_treatment + 100.0)[:, None]
    art_inputs["art/adults_on_art_is_percent"][:, T - 2:T + 1] = 0
    nxt = project(art_inputs, curr, handed_with_treated(curr, treated))
    np.testing.assert_allclose(nxt["h_art_initiation"].sum(axis=(0, 1)), 100.0, rtol=1e-9)
    assert (nxt["h_art_adult"][:, :ELIG] == 10.0).all()
    assert not nxt["h_hiv_deaths_art"][:, :ELIG].any()
    np.testing.assert_allclose(nxt["h_hiv_deaths_art"][:, ELIG:], (mort * treated)[:, ELIG:], rtol=1e-13)


# --- allocation ------------------------------------------------------------------------------


def zero_eligible_mortality(inputs):
    inputs["natural_history/cd4_mortality"][ELIG:] = 0.0


# (case, weight of expected mortality, change)
WEIGHTS = [
    ("by eligible numbers", 0.0, None),
    ("by expected deaths", 1.0, None),
    ("mixed", 0.3, None),
    ("no expected deaths among the eligible", 0.5, zero_eligible_mortality),
]


@pytest.mark.parametrize("case, w, change", WEIGHTS, ids=[c[0] for c in WEIGHTS])
def test_initiations_are_shared_by_numbers_and_expected_deaths(art_inputs, curr, case, w, change):
    art_inputs["art/initiation_mortality_weight"] = np.float64(w)
    if change:
        change(art_inputs)
    set_targets(art_inputs, (0.0, 3000.0, 3000.0))
    H = untreated_at_start(art_inputs, curr)
    nxt = project(art_inputs, curr)
    mort = art_inputs["natural_history/cd4_mortality"]
    e = np.where(STAGES >= ELIG, H, 0.0)
    E = e.sum(axis=(0, 1))
    Dm = (e * mort).sum(axis=(0, 1))
    if (Dm > 0).all():
        share = e * ((1 - w) / E + w * mort / Dm)
    else:
        share = e / E
    np.testing.assert_allclose(share.sum(axis=(0, 1)), 1.0, rtol=1e-12)
    np.testing.assert_allclose(nxt["h_art_initiation"], 3000.0 * share, rtol=1e-11, atol=1e-12)


# (case, change making the cells' other flows of the sub-step)
FLOWS = [
    ("no other flow", lambda i: (i["natural_history/cd4_mortality"].fill(0.0),
                                 i["natural_history/cd4_progression"].fill(0.0),
                                 i["incidence/total_rate"].fill(0.0))),
    ("infections flow in", lambda i: (i["natural_history/cd4_mortality"].fill(0.0),
                                      i["natural_history/cd4_progression"].fill(0.0))),
    ("deaths and progression", lambda i: i["incidence/total_rate"].fill(0.0)),
]


@pytest.mark.parametrize("case, change", FLOWS, ids=[c[0] for c in FLOWS])
def test_a_cell_starts_at_most_its_eligible_and_what_it_keeps(art_inputs, curr, case, change):
    change(art_inputs)
    set_targets(art_inputs, (0.0, 1e12, 1e12))
    H = untreated_at_start(art_inputs, curr)
    nxt = project(art_inputs, curr)
    # the other flows of the one sub-step (dt = 1), as the untreated array sees them
    mort = art_inputs["natural_history/cd4_mortality"]
    prog = art_inputs["natural_history/cd4_progression"][:6]
    grad = -mort * H
    grad[:6] -= prog * H[:6]
    grad[1:] += prog * H[:6]
    grad += art_inputs["natural_history/cd4_initial_distribution"] * nxt["p_infections"][None, 15:]
    want = np.where(STAGES >= ELIG, np.minimum(H, H + grad), 0.0)
    np.testing.assert_allclose(nxt["h_art_initiation"], want, rtol=1e-10, atol=1e-9)
    np.testing.assert_allclose(nxt["h_hiv_adult"], H + grad - want, rtol=1e-9, atol=1e-7)


# --- flows on treatment ----------------------------------------------------------------------


def test_dropout_of_zero_or_less_changes_nothing(art_inputs, curr):
    set_targets(art_inputs, (0.0, 2000.0, 2000.0))
    treated = np.full((3, 7, 66, 2), 5.0, order="F")
    art_inputs["art/dropout"][T] = 0.0
    kept = project(art_inputs, curr, handed_with_treated(curr, treated))
    art_inputs["art/dropout"][T] = -0.2
    other = project(art_inputs, curr, handed_with_treated(curr, treated))
    for key in kept:
        np.testing.assert_array_equal(other[key], kept[key], err_msg=key)


def test_dropouts_return_to_their_untreated_stage(art_inputs, curr):
    set_targets(art_inputs, (0.0, 0.0, 0.0))
    treated = np.full((3, 7, 66, 2), 5.0, order="F")
    art_inputs["art/dropout"][T] = 0.0
    kept = project(art_inputs, curr, handed_with_treated(curr, treated))
    art_inputs["art/dropout"][T] = 0.2
    other = project(art_inputs, curr, handed_with_treated(curr, treated))
    eligible = np.broadcast_to(STAGES >= ELIG, (7, 66, 2))
    back = np.where(eligible, 0.2 * 15.0, 0.0)
    np.testing.assert_allclose(other["h_hiv_adult"] - kept["h_hiv_adult"], back, rtol=1e-9, atol=1e-9)
    left = np.where(eligible, 0.2 * 5.0, 0.0)
    np.testing.assert_allclose(
        kept["h_art_adult"] - other["h_art_adult"], np.broadcast_to(left, (3, 7, 66, 2)),
        rtol=1e-12, atol=1e-12)


def test_duration_stages_advance_by_their_mean_durations(art_inputs, curr):
    art_inputs["art/mortality"][...] = 0.0
    art_inputs["art/dropout"][T] = 0.0
    set_targets(art_inputs, (0.0, 0.0, 0.0))
    treated = np.zeros((3, 7, 66, 2), order="F")
    treated[0], treated[1], treated[2] = 6.0, 4.0, 1.0
    nxt = project(art_inputs, curr, handed_with_treated(curr, treated))
    dur = art_inputs["art/h_art_stage_dur"]
    stage = nxt["h_art_adult"][:, ELIG:]
    np.testing.assert_allclose(stage[0], 6.0 - 6.0 / dur[0], rtol=1e-14)
    np.testing.assert_allclose(stage[1], 4.0 + 6.0 / dur[0] - 4.0 / dur[1], rtol=1e-14)
    np.testing.assert_allclose(stage[2], 1.0 + 4.0 / dur[1], rtol=1e-14)


@pytest.mark.parametrize("offset, treats", [(1, False), (0, True), (-1, True)])
def test_treatment_substeps_run_from_the_first_treatment_year(art_inputs, curr, offset, treats):
    art_inputs["options/ts_art_start"] = np.int64(T + offset)
    set_targets(art_inputs, (5000.0, 5000.0, 5000.0))
    nxt = project(art_inputs, curr, hts_per_year=10)
    assert (nxt["h_art_initiation"].sum() > 0) == treats
    assert (nxt["h_hiv_deaths_art"].sum() > 0) == treats


def test_deaths_on_treatment_leave_the_single_age_populations(inputs):
    """A year of the reference epidemic with treatment under way."""
    params = build_parameters(inputs)
    curr = state_at_end_of(params, 35)
    nxt = project_one_year(params, 36, curr)
    deaths = nxt["h_hiv_deaths_art"].sum(axis=(0, 1)) + nxt["h_hiv_deaths_no_art"].sum(axis=0)
    assert nxt["h_hiv_deaths_art"].sum() > 0
    np.testing.assert_allclose(nxt["p_hiv_deaths"][15:], deaths, rtol=1e-12)
    inputs["options/hts_per_year"] = np.int64(0)
    before = project_one_year(build_parameters(inputs), 36, curr)
    np.testing.assert_allclose(nxt["p_total_pop"][15:] + deaths, before["p_total_pop"][15:], rtol=1e-13)


@pytest.mark.parametrize("hts_per_year", [1, 10])
@pytest.mark.parametrize("sex", [0, 1])
def test_each_sex_is_treated_on_its_own(sex, hts_per_year):
    """The treatment target of a sex sums over its own groups only: with the adults of the other
    sex removed, every adult output of the sex is the same to the last bit (a year with dropout,
    every stage eligible, and without new infections), and the other sex has adults living with
    HIV only in its first group, which children enter."""
    inputs = load_inputs("generalised_epidemic")
    year = 45
    inputs["incidence/total_rate"][:] = 0.0
    inputs["options/hts_per_year"] = np.int64(hts_per_year)
    inputs["art/dropout"][year] = 0.05
    inputs["art/idx_hm_elig"][year] = 0
    params = build_parameters(inputs)
    start = state_at_end_of(params, year - 1)
    other = 1 - sex
    alone = copy_state(start)
    alone["h_hiv_adult"][..., other] = 0.0
    alone["h_art_adult"][..., other] = 0.0
    full = project_one_year(params, year, start)
    single = project_one_year(params, year, alone)
    assert full["h_art_initiation"][..., sex].sum() > 0
    for key in ("h_hiv_adult", "h_art_adult", "h_hiv_deaths_no_art", "h_hiv_deaths_art", "h_art_initiation"):
        np.testing.assert_array_equal(single[key][..., sex], full[key][..., sex], err_msg=key)
        assert not single[key][..., 1:, other].any(), key
    for key in ("p_hiv_pop", "p_hiv_deaths"):
        np.testing.assert_array_equal(single[key][15:, sex], full[key][15:, sex], err_msg=key)
