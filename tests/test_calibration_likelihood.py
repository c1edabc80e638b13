"""The likelihood of prevalence observations against values computed by hand from the
labelled results of a whole run, and the incidence curves with their priors."""

import math
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import kestova_tools as kt
from kestova_tools.calibration import ConvergenceWarning, DisagreementWarning
from kestova_tools.calibration.data import read_data
from kestova_tools.calibration.incidence import IncidenceModel, LogisticIncidence, SplineIncidence, incidence_model
from kestova_tools.calibration.observations import Observations
from kestova_tools.data.indicators import indicator_arrays
from kestova_tools.schema import ESTIMATES
from kestova_tools.calibration.posterior import Posterior

TRUE = dict(rise_year=1991.0, rise_width=3.0, level=0.03, decline_year=2003.0, decline_width=4.0, floor=0.1)


@pytest.fixture(scope="module")
def scenario():
    return kt.default_scenario()


@pytest.fixture(scope="module")
def rows():
    return pd.DataFrame({
        "year": [1990, 2000, 2000, 2010, 2015, 2005],
        "sex": ["both", "female", "male", "female", "both", "female"],
        "age_min": [0, 15, 20, 15, 50, 15],
        "age_max": [80, 24, 80, 49, 80, 49],
        "prevalence": [0.08, 0.2, 0.15, 0.1, 0.04, 0.13],
        "se": [0.005, 0.01, np.nan, 0.02, 0.003, 0.01],
        "n": [np.nan, np.nan, 3000, np.nan, np.nan, np.nan],
        "source": ["survey", "survey", "survey", "survey", "survey", "anc"],
    })


STAGES = {"adult_age": ("h_hiv_adult", "h_art_adult"), "hc1_age": ("hc1_hiv_pop", "hc1_art_pop"),
          "hc2_age": ("hc2_hiv_pop", "hc2_art_pop")}


def labelled_prevalence(results, row):
    """A row's model prevalence from the labelled results, the long way round: people
    living with HIV of the stage arrays over the HIV-negative and them."""
    year = results.sel(year=row.year)
    if row.source == "anc":
        return float(year["hiv_births"] / year["births"])
    sexes = ["male", "female"] if row.sex == "both" else [row.sex]
    plhiv = negative = 0.0
    for sex in sexes:
        for age_dim, names in STAGES.items():
            for name in names:
                plhiv += float(year[name].sel({age_dim: slice(row.age_min, row.age_max), "sex": sex}).sum())
        band = dict(age=slice(row.age_min, row.age_max), sex=sex)
        negative += float(year["p_total_pop"].sel(band).sum() - year["p_hiv_pop"].sel(band).sum())
    return plhiv / (negative + plhiv)


def test_log_likelihood_matches_hand_computation(scenario, rows):
    data = read_data(rows, scenario["year"].values)
    model = LogisticIncidence(scenario["year"].values)
    post = Posterior(scenario, data, model)
    assert post.names[-1] == "anc_bias"
    theta = np.concatenate([model.theta_of(**TRUE), [0.3]])

    labelled = scenario.copy(deep=True)
    labelled["total_rate"].values[:] = model.rate(theta[:-1])
    results = kt.run(labelled)
    expected_prev = np.array([labelled_prevalence(results, r) for r in data.itertuples()])
    np.testing.assert_allclose(post.prevalence(theta), expected_prev, rtol=1e-12)

    total = 0.0
    for r, m in zip(data.itertuples(), expected_prev):
        if not math.isnan(r.n):  # a row of n people and no se is a count: its binomial density
            total += stats.binom.logpmf(round(r.prevalence * r.n), int(r.n), m)
            continue
        s = r.se / (r.prevalence * (1 - r.prevalence))
        if r.source == "anc":  # with the clinics' non-sampling error
            s = math.sqrt(s * s + 0.2 ** 2)
        mean = math.log(m / (1 - m)) + (0.3 if r.source == "anc" else 0.0)
        z = math.log(r.prevalence / (1 - r.prevalence))
        total += -0.5 * ((z - mean) / s) ** 2 - math.log(s) - 0.5 * math.log(2 * math.pi)
        assert stats.norm.logpdf(z, mean, s) == pytest.approx(
            -0.5 * ((z - mean) / s) ** 2 - math.log(s) - 0.5 * math.log(2 * math.pi))
    assert post.log_likelihood(theta) == pytest.approx(total, rel=1e-12)
    assert data["se"][2] == pytest.approx(math.sqrt(0.15 * 0.85 / 3000))

    prior = model.log_prior(theta[:-1]) - 0.5 * 0.3 ** 2
    assert post(theta) == pytest.approx(total + prior, rel=1e-12)


def test_one_row_by_hand(scenario):
    """One survey, its model prevalence from the indicators: the log density written out."""
    data = read_data(pd.DataFrame({"year": [1998], "sex": ["both"], "age_min": [15], "age_max": [49],
                                   "prevalence": [0.17], "se": [0.006]}), scenario["year"].values)
    post = Posterior(scenario, data, LogisticIncidence(scenario["year"].values))
    theta = post.model.theta_of(1988.0, 2.5, 0.04, 2000.0, 3.5, 0.05)  # the default curve
    m = float(kt.indicators(kt.run(scenario), scenario)["prevalence_15_49"].sel(year=1998))
    s = 0.006 / (0.17 * 0.83)
    r = (math.log(0.17 / 0.83) - math.log(m / (1 - m))) / s
    assert post.log_likelihood(theta) == pytest.approx(-0.5 * r * r - math.log(s) - 0.5 * math.log(2 * math.pi),
                                                       rel=1e-12)


def test_evaluations_do_not_leak_into_each_other(scenario, rows):
    data = read_data(rows, scenario["year"].values)
    post = Posterior(scenario, data, LogisticIncidence(scenario["year"].values))
    a = np.concatenate([post.model.theta_of(**TRUE), [0.0]])
    b = a + np.array([2.0, 0.3, -0.5, 0.1, 0.2, 1.0, -0.4])
    first = post(a)
    assert post(b) != first
    assert post(a) == first  # bitwise: the same state after another curve
    clone = pickle.loads(pickle.dumps(post))  # as a worker receives it
    assert clone.inputs._projection is None and clone(a) == first and clone(b) == post(b)


@pytest.mark.parametrize("change", [
    (5, 1e-12),  # late_floor alone, by a hair
    (1, 0.3),  # the rise's width: another grid curve, the same level
    (4, 13.0),  # a decline's width beyond its limit: no curve
])
def test_a_curve_and_its_prior_are_those_of_their_own_theta(scenario, rows, change):
    # the logistic curve of the last theta is kept for its prior and its run: after
    # another theta, each theta's values are those of a model that saw only it
    years = scenario["year"].values
    data = read_data(rows, years)
    post = Posterior(scenario, data, LogisticIncidence(years))
    a = np.concatenate([post.model.theta_of(**TRUE), [0.1]])
    b = a.copy()
    b[change[0]] += change[1]
    for x, y in ((a, b), (b, a), (a, a)):
        fresh = Posterior(scenario, data, LogisticIncidence(years))
        post.model.log_prior(x[:6])
        got = (post.model.log_prior(y[:6]), post(y))
        assert got == (fresh.model.log_prior(y[:6]), fresh(y))
        post.model.log_prior(x[:6])
        if math.isfinite(got[0]):
            assert np.array_equal(post.model.rate(y[:6]), fresh.model.rate(y[:6]))
    assert post(b) != post(a)


def test_out_of_support_points_are_minus_infinity(scenario, rows):
    data = read_data(rows, scenario["year"].values)
    post = Posterior(scenario, data, LogisticIncidence(scenario["year"].values))
    good = post.initial()
    for bad in (np.r_[good[:2], 5.0, good[3:]],  # a level of e^5 per year
                np.r_[np.nan, good[1:]]):
        assert post(bad) == -math.inf
    with pytest.raises(ValueError, match="expected 7 parameters"):
        post.log_prior(good[:3])


def logistic(y, rise_year, rise_width, level, decline_year, decline_width, floor):
    """The logistic curve written out on its natural scales."""
    rise = 1 / (1 + np.exp(-(y - rise_year) / rise_width))
    return level * rise * (floor + (1 - floor) / (1 + np.exp((y - decline_year) / decline_width)))


def test_logistic_curve_its_parameters_and_its_prior(scenario):
    years = scenario["year"].values
    model = incidence_model("logistic", years)
    default = (1988.0, 2.5, 0.04, 2000.0, 3.5, 0.05)
    theta = model.theta_of(*default)
    np.testing.assert_allclose(model.rate(theta), scenario["total_rate"].values, rtol=1e-12, atol=1e-16)
    np.testing.assert_allclose(model.rate(theta), logistic(years, *default), rtol=1e-12)
    natural = model.natural(theta)
    assert (natural["rise_year"], natural["level"], natural["decline_year"]) == pytest.approx((1988, 0.04, 2000))
    # sampled by the year the rise reaches a tenth of its level, the curve's mean over
    # 1990-2015, the year the decline is 95 % done and the floor's log odds raised by
    # a (1 - a), a the share of the decline made by 2015
    assert model.names == ("start_year", "rise_width", "mean_rate", "decline_end", "decline_width", "late_floor")
    assert 1 / (1 + np.exp(-(theta[0] - 1988) / 2.5)) == pytest.approx(0.1)
    assert 1 / (1 + np.exp((theta[3] - 2000) / 3.5)) == pytest.approx(0.05)
    assert math.exp(theta[2]) == pytest.approx(logistic(np.arange(1990, 2016), *default).mean(), rel=1e-12)
    made = 1 / (1 + math.exp(-(2015 - 2000) / 3.5))
    assert math.exp(theta[5]) == pytest.approx(0.05 / 0.95 + made * (1 - made), rel=1e-12)
    assert natural["late_share"] == pytest.approx(logistic(2015.0, *default) / 0.04, rel=1e-12)
    fine = np.linspace(years[0], years[-1], 600_001)
    assert natural["peak"] == pytest.approx(logistic(fine, *default).max(), rel=1e-6)
    late = model.theta_of(2025.0, 3.0, 0.02, 2045.0, 4.0, 0.1)  # still rising in the last year
    assert model.natural(late)["peak"] == pytest.approx(logistic(years[-1], 2025.0, 3.0, 0.02, 2045.0, 4.0, 0.1),
                                                        rel=1e-12)

    def by_hand(rise_year, rise_width, level, decline_year, decline_width, floor):
        # the documented priors: normals on the start, the log widths, the log peak and
        # the logit floor; the gap between rise and decline log-normal; the change from
        # the logit floor to v = log(odds + a (1 - a)), e^v / odds, a the decline made by 2015
        start = rise_year - math.log(9.0) * rise_width
        peak = logistic(fine, rise_year, rise_width, level, decline_year, decline_width, floor).max()
        gap = decline_year - rise_year
        z = [(start - (1970 + 18 - 3 * math.log(9.0))) / 8, (math.log(rise_width / 3)) / 0.5,
             math.log(peak / 0.02), math.log(gap / 10) / 0.5, math.log(decline_width / 4) / 0.5,
             (math.log(floor / (1 - floor)) - math.log(0.1 / 0.9)) / 1.5]
        made = 1 / (1 + math.exp(-(2015 - decline_year) / decline_width))
        odds = floor / (1 - floor)
        jacobian = (odds + made * (1 - made)) / odds
        return -0.5 * sum(v * v for v in z) - math.log(gap) + math.log(jacobian)

    other = (1980.0, 4.0, 0.01, 1995.0, 2.0, 0.3)
    assert model.log_prior(theta) - model.log_prior(model.theta_of(*other)) == pytest.approx(
        by_hand(*default) - by_hand(*other), rel=1e-7)
    # no prior mass where the decline comes before the rise, nor at a peak of 25 % a year
    assert model.log_prior(model.theta_of(1990.0, 3.0, 0.02, 1989.0, 4.0, 0.1)) == -math.inf
    assert model.log_prior(model.theta_of(*default[:2], 0.25 / 0.04 * 0.04 * 1.3 / 0.785, *default[3:])) == -math.inf
    with pytest.raises(ValueError, match="peak below 0.25"):
        model.rate(np.r_[theta[:2], 0.0, theta[3:]])


@pytest.mark.parametrize("curve", [(1988.0, 2.5, 0.04, 2000.0, 3.5, 0.05), (1980.0, 4.0, 0.01, 1995.0, 2.0, 0.3),
                                   (2008.0, 2.0, 0.02, 2020.0, 3.0, 0.6),  # the decline barely begun in 2015
                                   (1975.0, 1.0, 0.03, 1985.0, 6.0, 0.002),
                                   (1998.0, 6.0, 0.02, 2040.0, 4.0, 0.1)])  # still rising: 0.2 % of it made
def test_logistic_sampling_scales_are_a_change_of_variables(curve):
    """theta and the natural parameters go round without loss, and the prior density of
    theta is the documented density of the natural parameters (normals on the start,
    the log widths, the log peak and the logit floor, the gap log-normal) times the
    determinant of the change of variables, taken here by finite differences: the joint
    prior is proper and the implied prior on the natural parameters is that of the
    curve sampled by its peak and its floor. The floors 0-1 are the half-line above
    log(a (1 - a)) whatever the decline's share a made by 2015: below it the prior is 0."""
    model = LogisticIncidence(np.arange(1970, 2031))
    theta = model.theta_of(*curve)
    natural = model.natural(theta)
    again = model.theta_of(natural["rise_year"], natural["rise_width"], natural["level"], natural["decline_year"],
                           natural["decline_width"], natural["floor"])
    np.testing.assert_allclose(again, theta, rtol=1e-12, atol=1e-12)
    assert (natural["level"], natural["floor"]) == pytest.approx(curve[2::3], rel=1e-9)

    def old(t):  # the natural parameters on the scales of their normal priors
        n = model.natural(t)
        return np.array([n["start_year"], math.log(n["rise_width"]), math.log(n["peak"]), n["decline_end"],
                         math.log(n["decline_width"]), math.log(n["floor"] / (1 - n["floor"]))])

    h = 1e-6
    jacobian = np.column_stack([(old(theta + h * e) - old(theta - h * e)) / (2 * h) for e in np.eye(6)])
    x = old(theta)
    gap = natural["decline_year"] - natural["rise_year"]
    z = (np.r_[x[:3], math.log(gap), x[4:]] - [1988 - 3 * math.log(9.0), math.log(3), math.log(0.02),
                                                math.log(10), math.log(4), math.log(0.1 / 0.9)]) \
        / [8, 0.5, 1, 0.5, 0.5, 1.5]
    natural_density = -0.5 * z @ z - math.log(gap)
    assert model.log_prior(theta) == pytest.approx(natural_density + np.linalg.slogdet(jacobian)[1], abs=1e-6)
    # a floor of 0 bounds the support below, at log(a (1 - a)); a floor near 1 lies far above
    made = 1 / (1 + math.exp(-(2015 - curve[3]) / curve[4]))
    low = model.theta_of(*curve[:5], 1e-300)[5]
    assert low == pytest.approx(math.log(made * (1 - made)), rel=1e-12)
    for outside in (low, low - 1e-3):
        assert model.log_prior(np.r_[theta[:5], outside]) == -math.inf
        with pytest.raises(ValueError, match="late_floor"):
            model.rate(np.r_[theta[:5], outside])
    assert model.natural(np.r_[theta[:5], low + 1e-9])["floor"] == pytest.approx(1e-9 * made * (1 - made), rel=1e-5)
    assert math.isfinite(model.log_prior(np.r_[theta[:5], low + 30.0]))
    # the bulk of the floor's prior (0.02-0.5) spans more than a unit of the sampled scale
    # wherever the decline lies, not a slab that narrows with the decline's year
    assert model.theta_of(*curve[:5], 0.5)[5] - model.theta_of(*curve[:5], 0.02)[5] > 1.0


def test_spline_curve_and_its_random_walk_prior():
    years = np.arange(1970, 2031)
    model = SplineIncidence(years, start=1975)
    assert model.n_basis == 12 + 3 - 1  # 55 years in 5-year intervals (11), cubic
    assert model.names[-1] == "log_tau" and model.ndim == model.n_basis + 1
    rate = model.rate(model.initial())
    assert np.all(rate[years < 1975] == 0) and np.all(rate[years >= 1975] > 0)
    # constant coefficients give a constant curve (the basis sums to one)
    np.testing.assert_allclose(model.rate(np.r_[np.full(model.n_basis, math.log(0.01)), 0.0])[years >= 1975], 0.01)
    # a straight line in the coefficients costs only the first two terms
    line = math.log(1e-4) + math.log(10.0) * np.arange(model.n_basis) * 0.1
    at_median = math.log(0.75)
    assert model.log_prior(np.r_[line, at_median]) - (-0.5 * ((math.log(10) * 0.1 - math.log(10)) / 2) ** 2) == \
        pytest.approx(-(model.n_basis - 2) * at_median)  # the normals' 1 / tau
    kink = line.copy()
    kink[5:] -= 0.75 * np.arange(1, model.n_basis - 4)  # a change of slope of 0.75 = tau at index 5
    assert model.log_prior(np.r_[kink, at_median]) - model.log_prior(np.r_[line, at_median]) == pytest.approx(-0.5)
    assert model.log_prior(np.r_[np.full(model.n_basis, 0.1), at_median]) == -math.inf  # above 1 per year


def test_spline_smoothness_is_learned_under_its_hyperprior():
    """log tau ~ normal(log 0.75, 0.5) beside the random walk given tau: at fixed
    coefficients the log prior over log tau is that sum, by hand; a rough curve asks for
    a larger tau than a smooth one; the hyperprior is cut 8 sd out."""
    years = np.arange(1970, 2031)
    model = SplineIncidence(years, start=1975)
    rng = np.random.default_rng(4)
    b = math.log(0.01) + 0.4 * rng.standard_normal(model.n_basis)
    d2 = np.diff(b, 2)
    z01 = -0.5 * (((b[0] - math.log(1e-4)) / 2) ** 2 + ((b[1] - b[0] - math.log(10)) / 2) ** 2)

    def by_hand(log_tau):
        tau = math.exp(log_tau)
        return (z01 + stats.norm.logpdf(d2, scale=tau).sum() + stats.norm.logpdf(log_tau, math.log(0.75), 0.5)
                + d2.size * 0.5 * math.log(2 * math.pi) + 0.5 * math.log(2 * math.pi * 0.25))

    grid = np.linspace(math.log(0.75) - 2, math.log(0.75) + 2, 9)
    np.testing.assert_allclose([model.log_prior(np.r_[b, v]) for v in grid], [by_hand(v) for v in grid],
                               rtol=1e-12)
    # the posterior of log tau given the curve: its mode moves with the curve's roughness
    fine = np.linspace(-4, 3, 2001)

    def best(coefficients):
        return fine[np.argmax([model.log_prior(np.r_[coefficients, v]) for v in fine])]

    smooth = math.log(0.01) + 0.02 * rng.standard_normal(model.n_basis)
    assert best(smooth) < math.log(0.75) < best(b)
    assert model.log_prior(np.r_[b, math.log(0.75) + 9 * 0.5]) == -math.inf  # cut 8 sd out
    assert model.settings()["tau"] == 0.75 and SplineIncidence(years, tau=0.3).initial()[-1] == math.log(0.3)
    with pytest.raises(ValueError, match="tau_sd must be positive"):
        SplineIncidence(years, tau_sd=0.0)


def test_incidence_model_choices():
    years = np.arange(1970, 2031)
    with pytest.raises(ValueError):
        SplineIncidence(years, start=2028)
    with pytest.raises(ValueError, match="unknown incidence model"):
        incidence_model("cubic", years)


def test_summaries_of_a_block_are_those_of_single_draws(scenario, rows):
    """Draws summarised together give bitwise what each gives alone; a curve the model
    cannot use is a missing summary, not a failed block."""
    data = read_data(rows, scenario["year"].values)
    post = Posterior(scenario, data, LogisticIncidence(scenario["year"].values))
    good = np.concatenate([post.model.theta_of(**TRUE), [0.2]])
    other = good + np.array([1.0, 0.1, -0.2, 0.05, 0.0, 0.5, -0.3])
    bad = np.full_like(good, np.nan)
    block = post.summaries([good, bad, other] + [good] * 10)  # across two inner blocks
    assert block[1] is None and len(block) == 13
    for theta, got in ((good, block[0]), (other, block[2]), (good, block[12])):
        (alone,) = post.summaries([theta])
        for a, b in zip(got, alone):
            np.testing.assert_array_equal(a, b)
    ind, curves, fitted, incidence, estimates = block[0]
    assert ind.shape == (len(kt.INDICATORS), scenario.sizes["year"])
    assert estimates.shape == (len(ESTIMATES), scenario.sizes["year"])
    np.testing.assert_array_equal(incidence, post.model.rate(good[:-1]))  # a curve model reports its curve
    # the rows' fitted values are the model prevalence of their year, the clinic bias added
    prev = post.prevalence(good)
    anc = data["source"].to_numpy() == "anc"
    np.testing.assert_allclose(fitted[~anc], prev[~anc], rtol=1e-12)
    np.testing.assert_allclose(fitted[anc], 1 / (1 + (1 - prev[anc]) / prev[anc] * np.exp(-0.2)), rtol=1e-12)


def test_the_likelihood_is_the_sum_over_the_kinds_of_row(scenario, rows):
    data = read_data(rows, scenario["year"].values)
    post = Posterior(scenario, data, LogisticIncidence(scenario["year"].values))
    theta = np.concatenate([post.model.theta_of(**TRUE), [0.3]])
    outputs = post.run(theta, post._save)
    kinds = {kind.source: kind for kind, _, _ in post.observations.kinds}
    assert list(kinds) == ["survey", "anc"] and kinds["anc"].parameters == ("anc_bias",)
    by_kind = (kinds["survey"].log_likelihood(kinds["survey"].predicted(outputs), np.zeros(0))
               + kinds["anc"].log_likelihood(kinds["anc"].predicted(outputs), np.array([0.3])))
    assert post.log_likelihood(theta) == pytest.approx(by_kind, rel=1e-12)
    assert post.log_likelihood(theta) != post.log_likelihood(np.r_[theta[:-1], 0.0])  # the bias counts


class ScaledIncidence(IncidenceModel):
    """Not a curve: scales the parameter set's own total_rate by e^theta, and reports
    the incidence 15-49 that the run produced."""

    kind = "scaled"
    names = ("log_scale",)

    def __init__(self, years, base):
        super().__init__(years)
        self.base = np.asarray(base, dtype=np.float64)

    def apply(self, projection, theta):
        projection.set("total_rate", self.base * math.exp(theta[0]))

    def incidence(self, theta, outputs):
        return indicator_arrays(outputs, np.arange(self.years.size))["incidence_15_49"]

    def log_prior(self, theta):
        return -0.5 * float(theta[0]) ** 2

    def initial(self):
        return np.zeros(1)

    def spread(self):
        return np.full(1, 0.2)


def test_an_incidence_model_acts_on_the_projection_and_reports_its_own_incidence(scenario, rows):
    years = scenario["year"].values
    model = ScaledIncidence(years, scenario["total_rate"].values)
    data = read_data(rows, years)
    post = Posterior(scenario, data, model)
    assert post.names == ("log_scale", "anc_bias")
    theta = np.array([0.4, 0.1])
    scaled = scenario.copy(deep=True)
    scaled["total_rate"].values[:] = scenario["total_rate"].values * math.exp(0.4)
    results = kt.run(scaled)
    np.testing.assert_allclose(post.prevalence(theta), [labelled_prevalence(results, r) for r in data.itertuples()],
                               rtol=1e-12)
    (summary,) = post.summaries([theta])
    np.testing.assert_array_equal(summary.incidence, kt.indicators(results, scaled)["incidence_15_49"].values)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        warnings.simplefilter("ignore", DisagreementWarning)  # four steps match nothing
        f = kt.fit(scenario, rows, model=model, draws=6, walkers=6, steps=4, seed=2, progress=False,
                   max_mode_evaluations=40)
    draw = f.samples.values[3]
    scaled["total_rate"].values[:] = scenario["total_rate"].values * math.exp(draw[0])
    np.testing.assert_allclose(f.incidence.values[3], kt.indicators(kt.run(scaled), scaled)["incidence_15_49"],
                               rtol=1e-12)
    assert f.diagnostics.attrs["model"] == "scaled" and f.incidence.attrs["long_name"] == "fitted incidence"


def small_outputs(steps=1):
    """Outputs of a run made by hand, every single age alike within children and within
    adults: per age and sex, children 1000 people (100 of them with HIV, counting those
    who died), 30 living with HIV untreated and 10 on treatment; men 1000 (200 with
    HIV), 60 untreated and 80 treated; women 1000 (250), 90 and 120; nobody at 75-80.
    Stage cells spread each age's people over small stage axes."""
    def stages(shape, per_age_sex):  # (stages..., ages, sex, step)
        cells = np.prod(shape[:-1])
        out = np.empty(shape + (2, steps))
        out[..., 0, :], out[..., 1, :] = per_age_sex[0] / cells, per_age_sex[1] / cells
        return np.asfortranarray(out)

    pop = np.full((81, 2, steps), 1000.0)
    hiv = np.empty((81, 2, steps))
    hiv[:15], hiv[15:, 0], hiv[15:, 1] = 100.0, 200.0, 250.0
    out = {"p_total_pop": pop, "p_hiv_pop": hiv,
           "h_hiv_adult": stages((3, 66), (60.0, 90.0)), "h_art_adult": stages((2, 3, 66), (80.0, 120.0)),
           "hc1_hiv_pop": stages((2, 2, 5), (30.0, 30.0)), "hc2_hiv_pop": stages((2, 2, 10), (30.0, 30.0)),
           "hc1_art_pop": stages((2, 3, 5), (10.0, 10.0)), "hc2_art_pop": stages((2, 3, 10), (10.0, 10.0)),
           "births": np.full(steps, 400.0), "hiv_births": np.full(steps, 60.0)}
    for name in ("p_total_pop", "p_hiv_pop"):
        out[name][75:] = 0.0
    for name in ("h_hiv_adult", "h_art_adult"):
        out[name][..., 60:, :, :] = 0.0
    return out


# living per age: children 900 + 40 = 940, men 800 + 140 = 940, women 750 + 210 = 960
BANDS = [  # (sex, age_min, age_max, people living with HIV / living people, by hand)
    ("both", 0, 14, (40 * 15 * 2) / (940 * 15 * 2)),
    ("male", 15, 24, 140 / 940),
    ("female", 15, 24, 210 / 960),
    ("male", 10, 19, (40 * 5 + 140 * 5) / (940 * 10)),  # children and adults
    ("both", 0, 80, (40 * 30 + 140 * 60 + 210 * 60) / (940 * 30 + 940 * 60 + 960 * 60)),  # all ages
    ("female", 70, 80, 210 * 5 / (960 * 5)),  # the open group and the empty ages
]


@pytest.mark.parametrize("sex, age_min, age_max, prevalence", BANDS)
def test_a_band_of_ages_by_hand(sex, age_min, age_max, prevalence):
    """Each kind of survey band against its prevalence by hand, and its log density."""
    frame = read_data(pd.DataFrame({"year": [2000], "sex": [sex], "age_min": [age_min], "age_max": [age_max],
                                    "prevalence": [0.15], "se": [0.01]}))
    obs = Observations(frame)
    got = obs.predicted(small_outputs())
    assert got[0] == pytest.approx(prevalence, rel=1e-13)
    s = 0.01 / (0.15 * 0.85)
    z = math.log(0.15 / 0.85) - math.log(prevalence / (1 - prevalence))
    assert obs.log_likelihood(got, np.zeros(0)) == pytest.approx(
        -0.5 * (z / s) ** 2 - math.log(s) - 0.5 * math.log(2 * math.pi), rel=1e-12)


@pytest.mark.parametrize("prevalence, n, extra, count", [
    (1 / 600, 600, {}, True),  # one positive among 600: a model prevalence of 3 % all but impossible
    (0.0, 600, {}, True),  # none: the counts' density, not that of the empirical logit's 0.5 / 601
    (8 / 900, 900, {}, True),
    (0.15, 612.5, {}, True),  # a design-adjusted n and a count that is not whole, taken as they are
    (1 / 600, 600, {"se": 0.003}, False),  # a standard error of its own: on the logit scale
    (1 / 600, 600, {"nonsampling_sd": 0.3}, False),  # a non-sampling error: on the logit scale
])
def test_rows_of_counts_have_the_binomial_density(prevalence, n, extra, count):
    """A survey row of n people with no other error is a count of prevalence x n
    positives; its log density and its predictive p-value are the binomial's."""
    table = read_data(pd.DataFrame({"year": [2000], "sex": ["male"], "age_min": [15], "age_max": [24],
                                    "prevalence": [prevalence], "n": [n], **{k: [v] for k, v in extra.items()}}))
    obs = Observations(table)
    m = np.array([0.004, 0.03])  # two draws' model prevalence
    k = prevalence * n
    if count:  # the binomial of a real n and k through the gamma function
        expected = (math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)
                    + k * np.log(m) + (n - k) * np.log1p(-m))
        if k == round(k):
            np.testing.assert_allclose(expected, stats.binom.logpmf(round(k), n, m), rtol=1e-12)
            above = stats.binom.sf(round(k), n, m) + 0.5 * stats.binom.pmf(round(k), n, m)
            assert obs.predictive_p(m[:, None])[0] == pytest.approx(np.mean(above), rel=1e-10)
    else:
        z_obs, s_obs, _ = obs.measurement()
        expected = stats.norm.logpdf(z_obs[0], np.log(m / (1 - m)), s_obs[0])
    np.testing.assert_allclose(obs.measured_log_densities(m[:, None])[:, 0], expected, rtol=1e-12)
    assert obs.log_likelihood(m[1:], np.zeros(0)) == pytest.approx(expected[1], rel=1e-12)


@pytest.mark.parametrize("nonsampling, sd", [(None, 0.2), (0.5, 0.5), (0.0, 0.0)])
def test_clinic_rows_add_their_non_sampling_error(nonsampling, sd):
    """A clinic row's variance on the logit scale is its sampling variance plus the
    square of its non-sampling error: 0.2 unless the table gives another."""
    table = pd.DataFrame({"year": [2000], "sex": ["female"], "age_min": [15], "age_max": [49],
                          "prevalence": [0.2], "se": [0.012], "source": ["anc"]})
    if nonsampling is not None:
        table["nonsampling_sd"] = [nonsampling]
    obs = Observations(read_data(table))
    m = 60 / 400  # births to women living with HIV over births
    assert obs.predicted(small_outputs())[0] == m
    bias = -0.3
    s = math.sqrt((0.012 / (0.2 * 0.8)) ** 2 + sd ** 2)
    z = math.log(0.2 / 0.8) - (math.log(m / (1 - m)) + bias)
    assert obs.log_likelihood(np.array([m]), np.array([bias])) == pytest.approx(
        stats.norm.logpdf(z / s) - math.log(s), rel=1e-12)
    # a table from elsewhere, without the column, has the kind's default
    assert Observations(read_data(table).drop(columns="nonsampling_sd")).log_likelihood(
        np.array([m]), np.array([bias])) == pytest.approx(stats.norm.logpdf(
            z / math.hypot(0.012 / 0.16, 0.2)) - math.log(math.hypot(0.012 / 0.16, 0.2)), rel=1e-12)


def edge_outputs():
    """The small outputs of three saved steps: nobody living with HIV in the first; in
    the last, a stock gone negative (a run's fault) and births of no one."""
    out = small_outputs(steps=3)
    for name in ("h_hiv_adult", "h_art_adult", "hc1_hiv_pop", "hc2_hiv_pop", "hc1_art_pop", "hc2_art_pop"):
        out[name][..., 0] = 0.0
    out["hiv_births"][0] = 0.0
    out["h_hiv_adult"][..., 2] *= -20.0
    out["births"][2] = out["hiv_births"][2] = 0.0
    return out


@pytest.mark.parametrize("sex, age_min, age_max, step, anc", [
    ("both", 76, 80, 1, False),  # a band of no living people: 0 / 0
    ("both", 15, 49, 0, False),  # a prevalence of 0
    ("male", 15, 49, 2, False),  # a prevalence below 0
    ("female", 15, 49, 2, True),  # no births
    ("female", 15, 49, 0, True),  # no births to women living with HIV
])
def test_edges_give_minus_infinity_without_a_warning(sex, age_min, age_max, step, anc):
    table = pd.DataFrame({"year": [2000, 2001], "sex": [sex, "female"], "age_min": [age_min, 25],
                          "age_max": [age_max, 49], "prevalence": [0.1, 0.2], "se": [0.01, 0.01],
                          "source": ["anc" if anc else "survey", "survey"]})
    obs = Observations(read_data(table), np.array([step, 1]))
    theta = np.zeros(len(obs.names))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        predicted = obs.predicted(edge_outputs())
        assert math.isfinite(predicted[1])
        assert obs.log_likelihood(predicted, theta) == -math.inf
        assert obs.expected_groups(edge_outputs(), theta).shape == (2, 3)


def test_a_short_fit_of_edge_data_raises_no_warning_but_its_own(scenario):
    """Rows of children, of all ages, of the open age group, a prevalence of 0 and one
    where the epidemic has barely begun, and a clinic row: a fit of a few steps, every
    warning an error except the toolkit's own."""
    rows = pd.DataFrame({
        "year": [1985, 1995, 2000, 2005, 2005, 2010, 2015],
        "sex": ["both", "both", "female", "male", "both", "female", "female"],
        "age_min": [15, 0, 0, 80, 15, 15, 15],
        "age_max": [49, 14, 80, 80, 24, 49, 49],
        "prevalence": [0.001, 0.0, 0.12, 0.03, 0.1, 0.2, 0.15],
        "n": [2000, 1500, 8000, 300, 3000, 800, 800],
        "source": ["survey"] * 6 + ["anc"],
    })
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.simplefilter("ignore", kt.KestovaWarning)
        f = kt.fit(scenario, rows, draws=8, walkers=16, steps=6, seed=3, progress=False,
                   max_mode_evaluations=60)
    assert np.isfinite(f.data["fitted_median"].to_numpy(float)).all()


@pytest.mark.parametrize("kind", ["logistic", "spline"])
def test_priors_are_in_calendar_years_whatever_the_first_year(kind):
    """A curve of calendar years has the same prior density and the same values in the
    years two projections share, whether they start in 1970 or 1980; an epidemic's
    start before the first year is allowed and the curve is then already on."""
    early, late = (incidence_model(kind, np.arange(first, 2031)) for first in (1970, 1980))
    assert early.names == late.names
    if kind == "logistic":
        theta = early.theta_of(1991.0, 3.0, 0.03, 2003.0, 4.0, 0.1)
        np.testing.assert_array_equal(late.prior_mean, early.prior_mean)
        before_first = early.theta_of(1975.0, 3.0, 0.03, 1990.0, 4.0, 0.1)  # rising through 1980
    else:
        theta = early.initial() + 0.3 * np.sin(np.arange(early.ndim))
        before_first = theta
    assert late.log_prior(theta) == pytest.approx(early.log_prior(theta), rel=1e-12)
    np.testing.assert_allclose(late.rate(theta), early.rate(theta)[10:], rtol=1e-12)
    assert math.isfinite(late.log_prior(before_first)) and late.rate(before_first)[0] > 0
    with pytest.raises(ValueError, match="must lie before"):
        SplineIncidence(np.arange(1970, 2031), start=2026)


def test_posterior_edges_raise_no_numpy_warnings(scenario, rows):
    """Far-out parameters (a rise after the last year or centuries before, widths of
    e^-30 years, a peak of e^-50 or e^800, coefficients of e^-50) give a log posterior
    of -inf or a number, and summaries or None, never a NumPy warning."""
    years = scenario["year"].values
    data = read_data(rows, years)
    logistic = Posterior(scenario, data, LogisticIncidence(years))
    spline = Posterior(scenario, data, SplineIncidence(years))
    base = logistic.initial()
    edges = [(logistic, base + np.eye(base.size)[i] * (v - base[i]))
             for i, values in [(0, (1700.0, 2029.0, 2100.0, -1e308)), (1, (-30.0, 12.5)), (2, (-50.0, 800.0)),
                               (3, (1e6,)), (4, (-30.0,)), (5, (800.0,))] for v in values]
    edges += [(spline, np.r_[np.full(spline.model.ndim, v), spline.initial()[spline.model.ndim:]])
              for v in (-800.0, -50.0, 0.0, 50.0)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for post, theta in edges:
            lp = post(theta)
            assert lp == -math.inf or math.isfinite(lp)
            (summary,) = post.summaries([theta])
            assert summary is None or summary.fitted.shape == (len(rows),)
    # the model's prevalence a rounding below zero is a prevalence of zero, not NaN
    from kestova_tools.calibration.observations import logit

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(logit(np.array([-1e-20, 0.0, 1.0 + 1e-16, np.nan])),
                                      [-np.inf, -np.inf, np.inf, np.nan])
