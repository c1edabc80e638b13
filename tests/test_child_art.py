"""Child treatment: targets, initiations, duration stages, deaths on treatment."""

import numpy as np
import pytest
from child_support import (
    RNG_SEED, T_ART, T_NO_ART, base_state, filled, project, quiet_children, treated, untreated,
)
from model_inputs import build_parameters, load_inputs

import kestova

T = T_ART
COARSE = np.array([1] * 5 + [2] * 5 + [3] * 5)


def art_setup(inputs, *, isperc=(0, 0), age_spec=(0, 0), val_prev=(0, 0, 0, 0), val=(0, 0, 0, 0),
              weights=None, t=T):
    """Targets of years t - 1 and t; no child mortality, progression or infections."""
    ch = lambda f: inputs["children/" + f]  # noqa: E731
    quiet_children(inputs, t)
    ch("hc_art_isperc")[t - 1 : t + 1] = isperc
    ch("hc_art_is_age_spec")[t - 1 : t + 1] = age_spec
    ch("hc_art_val")[:, t - 1] = val_prev
    ch("hc_art_val")[:, t] = val
    ch("hc_art_init_dist")[:, t] = 1.0 if weights is None else weights
    ch("ctx_val_is_percent")[t] = 1
    ch("ctx_val")[t - 1] = 0.0
    ch("hc_age_coarse")[:] = COARSE


def by_age(f, arrays):
    """Per next-year age 0..14: f applied to the age's cells."""
    return np.array([f(arrays, a) for a in range(15)])


def untreated_by_age(arrays):
    return by_age(lambda s, a: untreated(s, a).sum(), arrays)


def treated_by_age(arrays, u=slice(None)):
    return by_age(lambda s, a: treated(s, a)[u].sum(), arrays)


def both_sexes(x):
    return np.repeat(x[:, None], 2, axis=1)


def coarse_sums(per_age):
    groups = np.array([per_age[COARSE == g].sum() for g in (1, 2, 3)])
    return np.concatenate([[groups.sum()], groups])


def children(inputs, rng, treated_stage2=True):
    curr = base_state(inputs)
    curr["hc1_hiv_pop"][:] = filled(curr["hc1_hiv_pop"].shape, rng)
    curr["hc2_hiv_pop"][:] = filled(curr["hc2_hiv_pop"].shape, rng)
    curr["hc2_hiv_pop"][:, :, 9, :] = 0.0  # 14-year-olds leave anyway
    if treated_stage2:
        curr["hc1_art_pop"][2] = filled(curr["hc1_art_pop"][2].shape, rng)
        curr["hc2_art_pop"][2, :, :9] = filled(curr["hc2_art_pop"][2, :, :9].shape, rng)
    return curr


TOTAL_CASES = [
    # id, isperc of t-1 and t, target of t-1 and t as functions of (on treatment, need), weights
    ("no target either year", (0, 0), lambda art, need: (0.0, 0.0), None),
    ("no target this year", (0, 0), lambda art, need: (4 * (art + need), 0.0), None),
    ("target below those treated", (0, 0), lambda art, need: (art / 2, art / 2), None),
    ("half the need", (0, 0), lambda art, need: (art + need / 2, art + need / 2), None),
    ("more than the need", (0, 0), lambda art, need: (art + 2 * need, art + 2 * need), None),
    ("proportions of the eligible", (1, 1), lambda art, need: (0.4, 0.6), None),
    ("proportion last year, number now", (1, 0), lambda art, need: (0.4, art + need / 3), None),
    ("uneven weights, capped at 1", (0, 0), lambda art, need: (art + need / 2, art + need / 2),
     np.r_[1.0, 1.0, 1.0, 40.0, np.ones(11)]),
    ("no weight where children need treatment", (0, 0), lambda art, need: (art + need, art + need),
     np.zeros(15)),
]


@pytest.mark.parametrize("isperc, targets, weights", [c[1:] for c in TOTAL_CASES], ids=[c[0] for c in TOTAL_CASES])
def test_total_target_initiations(inputs, isperc, targets, weights):
    curr = children(inputs, np.random.default_rng(RNG_SEED))
    # survival 1, no deaths: next-year children are last year's, one year older
    art = treated_by_age(curr).sum()
    need = untreated_by_age(curr).sum()
    prev, cur = targets(art, need)
    art_setup(inputs, isperc=isperc, val_prev=(prev, 0, 0, 0), val=(cur, 0, 0, 0), weights=weights)
    nxt = project(inputs, T, curr)

    need_age = by_age(lambda s, a: s["hc_art_need_init"][:, :, a, :].sum(), nxt)
    assert need_age.sum() == pytest.approx(need, rel=1e-13)
    eligible = need + art
    prev_n = prev * eligible if isperc[0] else prev
    cur_n = cur * eligible if isperc[1] else cur
    init = min(max(0.0, (prev_n + cur_n) / 2 - art), need)
    assert nxt["hc_art_init"][0] == pytest.approx(init, rel=1e-13, abs=1e-9)

    v = np.ones(15) if weights is None else weights
    w = (need_age * v).sum()
    frac = np.zeros(15) if cur <= 0 else np.minimum(1.0, v * (1.0 if w == 0 else init / w))
    np.testing.assert_allclose(untreated_by_age(nxt), need_age * (1 - frac), rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(treated_by_age(nxt, 0), need_age * frac, rtol=1e-12, atol=1e-9)
    assert treated_by_age(nxt, 1).sum() == 0.0
    # those already on treatment are only aged (the CD4 transition at age 5 keeps their number)
    np.testing.assert_allclose(treated_by_age(nxt, 2)[1:], treated_by_age(curr, 2)[:-1], rtol=1e-12)


PREV_TARGET_CASES = [
    # id, age-specific last year, proportion last year, targets of t-1, treated last year in groups 1-3,
    # last year's target by group as a function of (eligible, treated by group)
    ("age-specific both years", 1, 0, (0, 50, 40, 30), (30, 20, 10), lambda e, tr: np.array([50, 40, 30])),
    ("total number spread by last year's treated", 0, 0, (120, 0, 0, 0), (30, 20, 10),
     lambda e, tr: 120 * tr / tr.sum()),
    ("total proportion spread by last year's treated", 0, 1, (0.5, 0, 0, 0), (30, 20, 10),
     lambda e, tr: e * 0.5 * tr / tr.sum()),
    ("nobody treated last year", 0, 0, (120, 0, 0, 0), (0, 0, 0), lambda e, tr: np.zeros(3)),
]


@pytest.mark.parametrize("age_spec_prev, isperc_prev, val_prev, treated_last, prev_target",
                         [c[1:] for c in PREV_TARGET_CASES], ids=[c[0] for c in PREV_TARGET_CASES])
def test_age_specific_targets(inputs, age_spec_prev, isperc_prev, val_prev, treated_last, prev_target):
    val = (0.0, 80.0, 50.0, 30.0)
    art_setup(inputs, isperc=(isperc_prev, 0), age_spec=(age_spec_prev, 1), val_prev=val_prev, val=val)
    curr = children(inputs, np.random.default_rng(RNG_SEED), treated_stage2=False)
    # treated children at ages 1, 6 and 11, still in the same coarse group one year later
    for count, a in zip(treated_last, (1, 6, 11)):
        treated(curr, a)[2, 0, :] = count / 2
    nxt = project(inputs, T, curr)

    tr = np.array(treated_last, dtype=float)
    need = coarse_sums(by_age(lambda s, a: s["hc_art_need_init"][:, :, a, :].sum(), nxt))
    prev = prev_target(need[0] + tr.sum(), tr)
    init = np.clip((prev + np.array(val[1:])) / 2 - tr, 0.0, need[1:])
    assert (init > 0).all() and (init < need[1:]).all()
    np.testing.assert_allclose(nxt["hc_art_init"], np.r_[0.0, init], rtol=1e-12, atol=1e-12)
    # each group's children start in proportion to its own initiations
    np.testing.assert_allclose(coarse_sums(treated_by_age(nxt, 0))[1:], init, rtol=1e-12)
    np.testing.assert_allclose(coarse_sums(untreated_by_age(nxt))[1:], need[1:] - init, rtol=1e-12)


def test_switch_from_age_specific_to_total_targets(inputs):
    curr = children(inputs, np.random.default_rng(RNG_SEED))
    art = treated_by_age(curr).sum()
    need = untreated_by_age(curr).sum()
    art_setup(inputs, age_spec=(1, 0), val_prev=(0, art, need / 2, 0), val=(art, 0, 0, 0))
    nxt = project(inputs, T, curr)
    # last year's total is the sum of its three group targets
    assert nxt["hc_art_init"][0] == pytest.approx(need / 4, rel=1e-12)


def test_a_year_on_treatment(inputs):
    """Stage 0 of last year dies at the early rate and moves on to stage 2; stage 2
    dies at its own rate; this year's starters die at the early rate and stay in
    stage 0; stage 1 ends empty; every death reaches p_hiv_deaths."""
    given = {f: inputs["children/" + f].copy() for f in ("hc1_art_mort", "hc2_art_mort")}
    art_setup(inputs, val_prev=(1e6, 0, 0, 0), val=(1e6, 0, 0, 0))
    for f, v in given.items():
        inputs["children/" + f][...] = v
    inputs["children/hc_art_elig_age"][T] = 5
    inputs["children/hc_art_elig_cd4"][10, T] = 2  # at age 10 only categories 3..5 need treatment
    rr = inputs["children/hc_art_mort_rr"][:, :, T]
    mort = lambda a: given["hc1_art_mort"][:, :, a] if a < 5 else given["hc2_art_mort"][:, :, a - 5]  # noqa: E731

    curr = base_state(inputs)
    for a in (1, 7):  # treated, next-year ages 2 and 8
        treated(curr, a)[0] = 4.0
        treated(curr, a)[2] = 6.0
    for a in (3, 9):  # untreated, next-year ages 4 and 10
        untreated(curr, a)[:] = 1.5
    nxt = project(inputs, T, curr)

    for a in (2, 8):
        early = rr[0, a] * 0.5 * (mort(a)[:, 0] + mort(a)[:, 1])
        late = rr[2, a] * mort(a)[:, 2]
        got = treated(nxt, a)
        deaths = nxt["hc1_art_aids_deaths"][:, :, a, :] if a < 5 else nxt["hc2_art_aids_deaths"][:, :, a - 5, :]
        np.testing.assert_allclose(got[2], both_sexes(4.0 * (1 - early) + 6.0 * (1 - late)), rtol=1e-12)
        np.testing.assert_allclose(deaths[0], both_sexes(4.0 * early), rtol=1e-12)
        np.testing.assert_allclose(deaths[2], both_sexes(6.0 * late), rtol=1e-12)
        assert got[0].sum() == 0.0 and got[1].sum() == 0.0
        # the stage-0 cells are empty, yet the deaths on treatment count
        np.testing.assert_allclose(nxt["p_hiv_deaths"][a], deaths.sum((0, 1)), rtol=1e-12)

    need4 = np.full((7, 2), 6.0)  # 1.5 in each of the four timing categories
    need10 = np.where(np.arange(6)[:, None] > 2, 6.0, 0.0).repeat(2, 1)
    for a, need in ((4, need4), (10, need10)):
        early = rr[0, a] * 0.5 * (mort(a)[:, 0] + mort(a)[:, 1])
        np.testing.assert_allclose(treated(nxt, a)[0], need * both_sexes(1 - early), rtol=1e-12)
        assert treated(nxt, a)[1:].sum() == 0.0
        np.testing.assert_allclose(untreated(nxt, a).sum(1), np.where(need > 0, 0.0, 6.0), atol=1e-12)
        np.testing.assert_allclose(nxt["hc_art_need_init"][: len(need), :, a, :].sum(1), need, rtol=1e-13)
    assert nxt["hc_art_init"][0] == pytest.approx(need4.sum() + need10.sum(), rel=1e-13)
    assert not nxt["hc_art_total"].any()


def test_no_child_treatment_before_its_start(inputs):
    t = T_NO_ART
    art_setup(inputs, val_prev=(1e6, 0, 0, 0), val=(1e6, 0, 0, 0), t=t)
    inputs["children/hc1_art_mort"][...] = 0.02
    curr = children(inputs, np.random.default_rng(RNG_SEED))
    curr["hc1_art_pop"][0] = 1.0
    nxt = {k: np.full(v.shape, 0.0, order="F") for k, v in curr.items()}
    sentinel = ("hc_art_init", "hc_art_need_init", "hc1_art_aids_deaths", "hc2_art_aids_deaths", "hc_art_total")
    for key in sentinel:
        nxt[key][...] = 7.0
    nxt = project(inputs, t, curr, nxt)
    for key in sentinel:
        assert (nxt[key] == 7.0).all(), key
    # treated children are only aged, stage 0 included
    np.testing.assert_allclose(treated_by_age(nxt, 0)[1:5], 1.0 * 7 * 2)
    assert not nxt["p_hiv_deaths"][:15].any()


@pytest.mark.parametrize("case", ["generalised_epidemic", "coarse_age_child_targets", "proportion_targets"])
def test_stage_1_is_empty_after_every_year(case):
    result = kestova.run_model_cpp(build_parameters(load_inputs(case)), 61, list(range(61)))
    assert result["hc1_art_pop"][0].sum() > 0 and result["hc2_art_pop"][2].sum() > 0
    assert not result["hc1_art_pop"][1].any()
    assert not result["hc2_art_pop"][1].any()
