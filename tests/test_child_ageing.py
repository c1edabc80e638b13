"""Ageing of the children living with HIV within and between the two bands."""

import numpy as np
import pytest
from child_support import RNG_SEED, T_ART, T_NO_ART, all_children, base_state, filled, project, quiet_children

STOCKS = ("hc1_hiv_pop", "hc2_hiv_pop", "hc1_art_pop", "hc2_art_pop")


def children_everywhere(inputs, rng):
    curr = base_state(inputs)
    for key in STOCKS:
        curr[key][:] = filled(curr[key].shape, rng)
    return curr


@pytest.mark.parametrize("t", [T_NO_ART, T_ART])
def test_survivors_move_up_one_year_and_change_band_at_five(inputs, t):
    # Treated children age in every year, with or without child treatment; in the
    # treatment year targets of 0 and no mortality leave them in place.
    quiet_children(inputs, t)
    inputs["children/hc_art_val"][:, t - 1 : t + 1] = 0.0
    inputs["children/hc_art_isperc"][t - 1 : t + 1] = 0
    inputs["children/hc_art_is_age_spec"][t - 1 : t + 1] = 0
    rng = np.random.default_rng(RNG_SEED)
    surv = rng.uniform(0.7, 1.0, size=(16, 2))
    inputs["demography/survival_probability"][:16, :, t] = surv
    trans = inputs["children/hc_cd4_transition"]
    curr = children_everywhere(inputs, rng)
    if t > int(inputs["options/ts_art_start"]):
        # stage 1 is empty at the end of a year; stage 0 would move on to stage 2
        curr["hc1_art_pop"][1] = curr["hc2_art_pop"][1] = 0.0
    nxt = project(inputs, t, curr)

    hiv1, art1 = curr["hc1_hiv_pop"], curr["hc1_art_pop"]
    hiv2, art2 = curr["hc2_hiv_pop"], curr["hc2_art_pop"]
    want = {
        "hc1_hiv_pop": hiv1[:, :, :4, :] * surv[1:5],
        "hc1_art_pop": art1[:, :, :4, :] * surv[1:5],
        "hc2_hiv_age5": np.einsum("ij,jds->ids", trans, hiv1[:, :, 4, :]) * surv[5],
        "hc2_art_age5": np.einsum("ij,ujs->uis", trans, art1[:, :, 4, :]) * surv[5],
        "hc2_hiv_pop": hiv2[:, :, :9, :] * surv[6:15],
        "hc2_art_pop": art2[:, :, :9, :] * surv[6:15],
    }
    got = {
        "hc1_hiv_pop": nxt["hc1_hiv_pop"][:, :, 1:, :],
        "hc1_art_pop": nxt["hc1_art_pop"][:, :, 1:, :],
        "hc2_hiv_age5": nxt["hc2_hiv_pop"][:, :, 0, :],
        "hc2_art_age5": nxt["hc2_art_pop"][:, :, 0, :],
        "hc2_hiv_pop": nxt["hc2_hiv_pop"][:, :, 1:, :],
        "hc2_art_pop": nxt["hc2_art_pop"][:, :, 1:, :],
    }
    if t > int(inputs["options/ts_art_start"]):
        # the treatment year moves last year's stage-0 children on to stage 2
        for key in ("hc1_art_pop", "hc2_art_pop", "hc2_art_age5"):
            w = want[key]
            w[2] += w[0]
            w[0] = 0.0
    for key, value in want.items():
        np.testing.assert_allclose(got[key], value, rtol=1e-13, err_msg=key)
    assert not nxt["hc1_hiv_pop"][:, :, 0, :].any()
    assert not nxt["hc1_art_pop"][:, :, 0, :].any()


def test_children_are_conserved_except_the_fourteen_year_olds(inputs):
    # survival 1, columns of the CD4 transition summing to 1, no infections, deaths or treatment
    t = T_NO_ART
    quiet_children(inputs, t)
    curr = children_everywhere(inputs, np.random.default_rng(RNG_SEED))
    leaving = curr["hc2_hiv_pop"][:, :, 9, :].sum() + curr["hc2_art_pop"][:, :, 9, :].sum()
    nxt = project(inputs, t, curr)
    assert all_children(nxt) == pytest.approx(all_children(curr) - leaving, rel=1e-13)


def test_fourteen_year_olds_leave_the_child_arrays(inputs):
    t = T_NO_ART
    quiet_children(inputs, t)
    curr = base_state(inputs)
    curr["hc2_hiv_pop"][:, :, 9, :] = 5.0
    curr["hc2_art_pop"][:, :, 9, :] = 3.0
    nxt = project(inputs, t, curr)
    assert all_children(nxt) == 0.0
    # the untreated ones are found at adult age group 0
    assert nxt["h_hiv_adult"][:, 0, :].sum() > 0.0
