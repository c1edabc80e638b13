"""Perinatal, breastfeeding and nosocomial infections of children."""

import numpy as np
import pytest
from child_support import T_ART, T_NO_ART, base_state, project, quiet_children

HB = 1000.0  # births to HIV-positive women, given as the input of the year
LT200, GTE350 = 0.2, 0.5  # maternal CD4 shares, given; 200-350 is the rest
T = T_NO_ART  # no child treatment: the year's infections stay where they land
INTERVAL_GROUP = [0] * 3 + [1] * 3 + [2] * 6 + [3] * 6
GROUP_LANDING = {0: (1, 0), 1: (2, 0), 2: (3, 1), 3: (3, 2)}  # group -> (timing, age)


def setup(inputs, t=T, pmtct=(0.0,) * 7, percent=False, gte350=GTE350):
    """Births and maternal CD4 shares as inputs, no prophylaxis and no breastfeeding
    unless a test opens them; no child mortality or progression."""
    ch = lambda f: inputs["children/" + f]  # noqa: E731
    quiet_children(inputs, t)
    ch("mat_hiv_births")[t] = HB
    ch("prop_lt200")[t] = LT200
    ch("prop_gte350")[t] = gte350
    ch("PMTCT")[:, t] = pmtct
    ch("PMTCT_input_is_percent")[t] = int(percent)
    ch("PMTCT_dropout")[:, t] = [1.0, 1.0, 0.0, 0.0, 0.0, 0.0]
    ch("breastfeeding_duration_art")[:, t] = 1.0
    ch("breastfeeding_duration_no_art")[:, t] = 1.0


def rates(inputs, gte350=GTE350):
    vt = inputs["children/vertical_transmission_rate"]
    pt = inputs["children/PMTCT_transmission_rate"]
    mid = 1.0 - gte350 - LT200
    untreated = [gte350 * vt[0, p] + mid * vt[2, p] + LT200 * vt[4, p] for p in (0, 1)]
    return pt, untreated


def timing_totals(nxt, a):
    """Children of age a by timing category and sex."""
    return nxt["hc1_hiv_pop"][:, :, a, :].sum(0)


PERINATAL_CASES = [
    # id, percent, PMTCT of the year, CD4 >= 350 share, perinatal probability (pt rates r, untreated u)
    ("no prophylaxis", False, [0, 0, 0, 0, 0, 0, 0], GTE350, lambda r, u: u),
    ("numbers above births scaled to 1", False, [0, 0, 1000, 1000, 0, 0, 0], GTE350, lambda r, u: 0.5 * r[2] + 0.5 * r[3]),
    ("numbers below births", False, [0, 0, 250, 0, 0, 0, 0], GTE350, lambda r, u: 0.25 * r[2] + 0.75 * u),
    ("percentages never scaled", True, [0, 0, 150, 0, 0, 0, 0], GTE350, lambda r, u: 1.5 * r[2] - 0.5 * u),
    ("regimens 0-1 above the CD4 share", True, [40, 30, 0, 0, 0, 0, 0], GTE350,
     lambda r, u: 0.4 * r[0] * 1.4 + 0.3 * r[1] * 1.4 + 0.3 * u),
    ("regimens 0-1 within the CD4 share", True, [20, 10, 0, 0, 0, 0, 0], GTE350,
     lambda r, u: 0.2 * r[0] + 0.1 * r[1] + 0.7 * u),
    ("no mother with CD4 of 350 or more", True, [40, 30, 0, 0, 0, 0, 0], 0.0,
     lambda r, u: 0.4 * r[0] + 0.3 * r[1] + 0.3 * u),
]


@pytest.mark.parametrize("percent, pmtct, gte350, probability",
                         [c[1:] for c in PERINATAL_CASES], ids=[c[0] for c in PERINATAL_CASES])
def test_perinatal_infections(inputs, percent, pmtct, gte350, probability):
    setup(inputs, pmtct=pmtct, percent=percent, gte350=gte350)
    pt, untreated = rates(inputs, gte350)
    want = HB * probability(pt[0, :, 0], untreated[0])
    nxt = project(inputs, T, base_state(inputs))
    sex = inputs["demography/births_sex_prop"][:, T]
    dist = inputs["children/hc1_cd4_dist"]
    for s in (0, 1):
        np.testing.assert_allclose(nxt["hc1_hiv_pop"][:, 0, 0, s], want * sex[s] * dist, rtol=1e-12)
        assert nxt["p_infections"][0, s] == pytest.approx(want * sex[s], rel=1e-12)
        assert nxt["p_hiv_pop"][0, s] == pytest.approx(want * sex[s], rel=1e-12)
    assert nxt["hc1_hiv_pop"][:, 1:, :, :].sum() == 0.0
    assert nxt["p_infections"][1:15].sum() == 0.0


def test_dropout_factors_scale_regimens_4_and_5(inputs):
    setup(inputs, pmtct=[0, 0, 0, 0, 50, 50, 0], percent=True)
    inputs["children/PMTCT_dropout"][:2, T] = [0.8, 0.6]
    pt, untreated = rates(inputs)
    want = HB * (0.4 * pt[0, 4, 0] + 0.3 * pt[0, 5, 0] + 0.3 * untreated[0])
    nxt = project(inputs, T, base_state(inputs))
    assert nxt["p_infections"][0].sum() == pytest.approx(want, rel=1e-12)


def test_girls_of_the_child_array_take_one_minus_the_boys_share(inputs):
    setup(inputs)
    inputs["demography/births_sex_prop"][:, T] = [0.5, 0.6]
    want = HB * rates(inputs)[1][0]
    nxt = project(inputs, T, base_state(inputs))
    assert nxt["hc1_hiv_pop"][:, 0, 0, 1].sum() == pytest.approx(0.5 * want, rel=1e-12)
    assert nxt["p_infections"][0, 1] == pytest.approx(0.6 * want, rel=1e-12)


def assert_breastfeeding_lands(inputs, nxt, per_group):
    """per_group[g]: breastfeeding transmission probability of interval group g."""
    sex = inputs["demography/births_sex_prop"][:, T]
    expected = np.zeros((4, 3, 2))  # timing, age, sex
    for g, value in enumerate(per_group):
        d, a = GROUP_LANDING[g]
        if a == 0:
            expected[d, 0, :] += value * HB * sex
        else:
            # spread by HIV-negative children; the boys infected first shrink the girls' denominator
            n = nxt["p_total_pop"][a, :2]
            boys = n[0] / n.sum() * HB * value
            expected[d, a, :] = [boys, n[1] / (n.sum() - boys) * HB * value]
    got = np.stack([timing_totals(nxt, a) for a in range(3)], axis=1)
    np.testing.assert_allclose(got[1:], expected[1:], rtol=1e-12, atol=1e-9)
    for a in (1, 2):
        np.testing.assert_allclose(nxt["p_infections"][a, :], expected[3, a, :], rtol=1e-12, atol=1e-9)
        np.testing.assert_allclose(nxt["p_hiv_pop"][a, :], expected[3, a, :], rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("m", [0, 1, 2, 3, 5, 6, 11, 12, 17])
def test_one_breastfeeding_interval_lands_in_its_group(inputs, m):
    setup(inputs)
    inputs["children/breastfeeding_duration_no_art"][m, T] = 0.4
    _, untreated = rates(inputs)
    value = 2 * untreated[1] * 0.6 * (1 - untreated[0]) * (0.25 if m == 0 else 1.0)
    per_group = [0.0] * 4
    per_group[INTERVAL_GROUP[m]] = value
    nxt = project(inputs, T, base_state(inputs))
    assert_breastfeeding_lands(inputs, nxt, per_group)


@pytest.mark.parametrize("first, second", [(0, 1), (1, 2), (1, 4), (2, 13)])
def test_earlier_breastfeeding_infections_leave_fewer_children_at_risk(inputs, first, second):
    setup(inputs)
    inputs["children/breastfeeding_duration_no_art"][[first, second], T] = 0.0
    _, (perinatal, bf) = rates(inputs)
    x = 2 * bf * (1 - perinatal) * (0.25 if first == 0 else 1.0)
    y = 2 * bf * (1 - perinatal - x)
    per_group = [0.0] * 4
    per_group[INTERVAL_GROUP[first]] += x
    per_group[INTERVAL_GROUP[second]] += y
    nxt = project(inputs, T, base_state(inputs))
    assert_breastfeeding_lands(inputs, nxt, per_group)


PROPHYLAXIS_BF_CASES = [
    # regimen, interval, dropout rates per month (rows 4 and 5), factor on 2 x rate x coverage
    (2, 1, (0.02, 0.05), 1.0),
    (3, 1, (0.02, 0.05), 1.0),
    (4, 3, (0.02, 0.05), 0.96 ** 3),  # exponent counted from birth
    (5, 7, (0.02, 0.05), 0.90 ** 7),  # second dropout rate from interval 6
    (6, 13, (0.02, 0.05), 0.90 ** 13),
    (4, 7, (0.02, 0.0), 1.0),  # no dropout
    (0, 1, (0.02, 0.05), 0.0),  # regimens 0 and 1 add no breastfeeding transmission
    (1, 1, (0.02, 0.05), 0.0),
]


@pytest.mark.parametrize("k, m, dropout, factor", PROPHYLAXIS_BF_CASES)
def test_breastfeeding_under_prophylaxis(inputs, k, m, dropout, factor):
    pmtct = [0.0] * 7
    pmtct[k] = 100.0
    setup(inputs, pmtct=pmtct, percent=True)
    inputs["children/breastfeeding_duration_art"][m, T] = 0.0
    inputs["children/PMTCT_dropout"][4:6, T] = dropout
    pt, _ = rates(inputs)
    row = 0 if k == 2 else 4
    # the coverage carried into breastfeeding is reduced by the perinatal rate of row 4
    value = factor * 2 * pt[row, k, 1] * (1 - pt[4, k, 0])
    per_group = [0.0] * 4
    per_group[INTERVAL_GROUP[m]] = value
    nxt = project(inputs, T, base_state(inputs))
    assert_breastfeeding_lands(inputs, nxt, per_group)


@pytest.mark.parametrize("percent_on_2", [50.0, 150.0])
def test_children_covered_by_a_regimen_are_not_at_risk_untreated(inputs, percent_on_2):
    setup(inputs, pmtct=[0, 0, percent_on_2, 0, 0, 0, 0], percent=True)
    m = 1
    inputs["children/breastfeeding_duration_art"][m, T] = 0.0
    inputs["children/breastfeeding_duration_no_art"][m, T] = 0.0
    pt, (u_perinatal, bf) = rates(inputs)
    perinatal = percent_on_2 / 100 * pt[0, 2, 0] + (1 - percent_on_2 / 100) * u_perinatal
    cov = percent_on_2 / 100 * (1 - pt[4, 2, 0])
    nxt = project(inputs, T, base_state(inputs))
    at_risk = max(1 - perinatal - cov, 0.0)  # clamped at 0 when coverage exceeds the rest
    value = cov * pt[0, 2, 1] * 2 + 2 * bf * at_risk
    assert_breastfeeding_lands(inputs, nxt, [value, 0.0, 0.0, 0.0])


def test_no_hiv_negative_children_of_an_age_means_no_infection_there(inputs):
    setup(inputs)
    inputs["children/breastfeeding_duration_no_art"][[7, 13], T] = 0.0
    inputs["demography/net_migration"][1, :, T] = 0.0
    curr = base_state(inputs)
    curr["p_total_pop"][0, :] = 0.0
    nxt = project(inputs, T, curr)
    assert nxt["p_total_pop"][1, :].sum() == 0.0
    for key, value in nxt.items():
        assert np.isfinite(value).all(), key
    assert nxt["hc1_hiv_pop"][:, :, 1, :].sum() == 0.0
    assert nxt["p_infections"][1].sum() == 0.0 and nxt["p_hiv_pop"][1].sum() == 0.0
    assert nxt["hc1_hiv_pop"][:, 3, 2, :].sum() > 0.0


def test_no_births_to_hiv_positive_women_no_infections(inputs):
    setup(inputs, pmtct=[0, 0, 30, 0, 0, 0, 0], percent=True)
    inputs["children/mat_hiv_births"][T] = 0.0
    inputs["children/breastfeeding_duration_no_art"][:, T] = 0.0
    nxt = project(inputs, T, base_state(inputs))
    assert nxt["hc1_hiv_pop"].sum() == 0.0
    assert nxt["p_infections"][:15].sum() == 0.0 and nxt["p_hiv_pop"][:15].sum() == 0.0


@pytest.mark.parametrize("t, added", [(T_ART, 1.0), (T_NO_ART, 0.0)])
def test_nosocomial_infections_only_in_treatment_years(inputs, t, added):
    setup(inputs, t=t)
    inputs["children/hc_art_val"][:, t - 1 : t + 1] = 0.0
    without = project(inputs, t, base_state(inputs))
    inputs["children/hc_nosocomial"][t] = 10.0
    with_ = project(inputs, t, base_state(inputs))
    diff = {k: with_[k] - without[k] for k in ("hc1_hiv_pop", "p_infections", "p_hiv_pop")}
    dist = inputs["children/hc1_cd4_dist"]
    want = np.zeros((7, 4, 5, 2))
    want[:, 0, :, :] = added * dist[:, None, None]
    np.testing.assert_allclose(diff["hc1_hiv_pop"], want, atol=1e-12)
    np.testing.assert_allclose(diff["p_infections"][:5], added, atol=1e-12)
    np.testing.assert_allclose(diff["p_hiv_pop"][:5], added, atol=1e-12)
    assert not diff["p_infections"][5:].any()
