"""Life tables to survival probabilities and stable populations, on hazards whose
answers are known in closed form."""

import numpy as np
import pytest
from kestova_tools.inputs.demography import (
    OLDEST_AGE,
    stable_population,
    survival_from_life_table,
    survival_from_survivorship,
)
from scipy.integrate import quad


def constant(mu):
    return lambda x: np.exp(-mu * np.asarray(x))


def gompertz_makeham(x, a=5e-5, b=0.095, c=0.004):
    return np.exp(-(c * np.asarray(x) + a / b * (np.exp(b * np.asarray(x)) - 1)))


def exponential_integral(rate, lo, hi):
    """The integral of exp(-rate x) from lo to hi."""
    return (np.exp(-rate * lo) - np.exp(-rate * hi)) / rate


@pytest.mark.parametrize("mu", [0.003, 0.05, 0.4])
def test_constant_hazard_survives_each_year_with_exp_minus_mu(mu):
    sp = survival_from_survivorship(constant(mu))
    assert sp.shape == (82,)
    np.testing.assert_allclose(sp[1:81], np.exp(-mu), rtol=1e-13)
    # births: the mean of S over the first year of life
    assert sp[0] == pytest.approx(exponential_integral(mu, 0, 1), rel=1e-6)
    # the open group: person-years a year above 80.5 (from the grid point just past 81.5)
    # over those above 80.5, nobody beyond the oldest age
    def open_group(start):
        return exponential_integral(mu, start, OLDEST_AGE) / exponential_integral(mu, 80.5, OLDEST_AGE)

    step = (OLDEST_AGE - 80.5) / 2000
    assert open_group(81.5 + step) * (1 - 1e-9) < sp[81] < open_group(81.5)


@pytest.mark.parametrize("mu", [0.003, 0.05, 0.4])
def test_life_table_of_a_constant_hazard_gives_its_survival_ratios(mu):
    ages = np.arange(101)
    lx = 1e5 * np.exp(-mu * ages)
    person_years = lx * (1 - np.exp(-mu)) / mu
    person_years[-1] = lx[-1] / mu  # the open interval above 100
    sp = survival_from_life_table(lx, person_years)
    assert sp[0] == pytest.approx((1 - np.exp(-mu)) / mu, rel=1e-13)
    np.testing.assert_allclose(sp[1:], np.exp(-mu), rtol=1e-12)


@pytest.mark.parametrize(("lx", "person_years"), [
    (np.ones(1), np.ones(81)),  # the open group needs ages 80 and 81+
    (np.ones((1, 1)), np.ones(82)),
    (np.zeros(1), np.ones(82)),
    (np.ones(1), np.r_[np.ones(81), 0.0]),
])
def test_life_table_without_the_ages_or_person_years_needed_is_refused(lx, person_years):
    with pytest.raises(ValueError, match="life table"):
        survival_from_life_table(lx, person_years)


@pytest.mark.parametrize(("mu", "growth", "births"), [(0.02, 0.0, 1.0), (0.01, 0.029, 5e4), (0.1, -0.01, 3.0)])
def test_stable_population_of_a_constant_hazard(mu, growth, births):
    pop = stable_population(constant(mu), growth, births)
    assert pop.shape == (81,)
    np.testing.assert_allclose(pop[:80], births * np.exp(-(mu + growth) * (np.arange(80) + 0.5)), rtol=1e-13)
    # the trapezoidal rule's error over a grid of 0.05 years: step**2 * rate**2 / 12
    assert pop[80] == pytest.approx(births * exponential_integral(mu + growth, 80, OLDEST_AGE),
                                    rel=0.05**2 * (mu + growth) ** 2 / 12 + 1e-12)


def test_stationary_population_is_the_life_tables_person_years():
    pop = stable_population(gompertz_makeham, 0.0, 1e5)
    person_years = np.array([quad(gompertz_makeham, a, a + 1)[0] for a in range(80)])
    # single ages by the mid-point of each year of age: off by S''/24 at most
    np.testing.assert_allclose(pop[:80], 1e5 * person_years, rtol=1e-3)
    assert pop[80] == pytest.approx(1e5 * quad(gompertz_makeham, 80, OLDEST_AGE)[0], rel=1e-5)
