"""Demography that serves any country's tables: one-year survival probabilities in the
model's ``age_reached`` layout, from a survivorship function or from a life table,
and the stable population that a survivorship function and growing births make.

The layout of ``survival_probability`` (82 rows for one sex and year): row 0 is the
probability that a birth of the year survives to its end, row a (1-80) that someone
aged a-1 at the start of the year reaches age a, and row 81 that someone in the open
group 80+ is still alive a year later. The base population has 81 rows: single ages
0-79 and the open group 80+.

A survivorship function ``S(x)`` is the share of births alive at exact age x, a
callable taking an array of exact ages and returning an array of the same shape with
S(0) = 1. Integrals of it are taken with the trapezoidal rule on fixed grids up to
``OLDEST_AGE``, beyond which nobody is taken to live.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

from ..errors import ParameterError

__all__ = [
    "OLDEST_AGE",
    "SURVIVAL_ROWS",
    "POPULATION_ROWS",
    "survival_from_survivorship",
    "survival_from_life_table",
    "stable_population",
]

Survivorship = Callable[[np.ndarray], np.ndarray]

OLDEST_AGE = 130.0
SURVIVAL_ROWS = 82  # births, ages reached 1-80, the open group 80+
POPULATION_ROWS = 81  # ages 0-79 and the open group 80+
OPEN_AGE = POPULATION_ROWS - 1

# the exact ages at which a survivorship function is evaluated
_FIRST_YEAR_GRID = np.linspace(0.0, 1.0, 201)
_MID_AGES = np.arange(POPULATION_ROWS) + 0.5  # mid-year age of those aged a at the start
_OPEN_GROUP_GRID = np.linspace(OPEN_AGE + 0.5, OLDEST_AGE, 2001)
_OPEN_GROUP_A_YEAR_ON = _OPEN_GROUP_GRID >= OPEN_AGE + 1.5
_STABLE_OPEN_GRID = np.linspace(float(OPEN_AGE), OLDEST_AGE, 1001)


def survival_from_survivorship(survivorship: Survivorship) -> np.ndarray:
    """One-year survival probabilities [82] in the ``age_reached`` layout from a
    survivorship function.

    Those aged a at the start of a year are taken to be at exact age a + 0.5, so
    reaching age a (row a, 1-80) is S(a + 0.5) / S(a - 0.5). Births, spread evenly over
    the year, survive to its end with the mean of S over the first year of life (row
    0). The open group 80+ (row 81) survives with the ratio of the person-years lived
    a year above 80.5 to those above 80.5, on a grid of 2001 ages from 80.5 to
    ``OLDEST_AGE`` (steps of 0.02475 years): the first grid age at or above 81.5 is
    81.515.
    """
    sp = np.empty(SURVIVAL_ROWS)
    grid = _FIRST_YEAR_GRID
    sp[0] = np.trapezoid(survivorship(grid), grid)
    s_mid = survivorship(_MID_AGES)
    sp[1:POPULATION_ROWS] = s_mid[1:POPULATION_ROWS] / s_mid[0:OPEN_AGE]
    upper = _OPEN_GROUP_GRID
    s_up = survivorship(upper)
    above = _OPEN_GROUP_A_YEAR_ON
    sp[POPULATION_ROWS] = np.trapezoid(s_up[above], upper[above]) / np.trapezoid(s_up, upper)
    return sp


def survival_from_life_table(lx: np.ndarray, person_years: np.ndarray) -> np.ndarray:
    """One-year survival probabilities [82] in the ``age_reached`` layout from a
    single-year life table: ``lx`` the survivors at exact ages 0, 1, ... (at least
    age 0) and ``person_years`` the person-years L_x lived between ages x and x + 1,
    its last entry those of the open interval above its age (at least 82 entries,
    ages 0 to 81 and above).

    Row 0 is L_0 / l_0, row a (1-80) is L_a / L_(a-1), and row 81 is T_81 / T_80,
    with T_x the person-years lived above age x: the usual survival ratios of a
    cohort-component projection.
    """
    lx = np.asarray(lx, dtype=np.float64)
    big_l = np.asarray(person_years, dtype=np.float64)
    if lx.ndim != 1 or lx.size < 1 or big_l.ndim != 1 or big_l.size < SURVIVAL_ROWS:
        raise ParameterError(
            f"a life table needs lx from age 0 and person-years of at least {SURVIVAL_ROWS} ages "
            f"(0 to 81 and above), got {lx.shape} and {big_l.shape}"
        )
    if lx[0] <= 0 or not np.all(big_l > 0):
        raise ParameterError("a life table needs l_0 > 0 and person-years above 0 at every age")
    above = np.cumsum(big_l[::-1])[::-1]  # T_x
    sp = np.empty(SURVIVAL_ROWS)
    sp[0] = big_l[0] / lx[0]
    sp[1:POPULATION_ROWS] = big_l[1:POPULATION_ROWS] / big_l[0:OPEN_AGE]
    sp[POPULATION_ROWS] = above[OPEN_AGE + 1] / above[OPEN_AGE]
    return sp


def stable_population(survivorship: Survivorship, growth_rate: float = 0.0,
                      births: float = 1.0) -> np.ndarray:
    """The stable population [81] (ages 0-79 and 80+) of a survivorship function when
    births grow at ``growth_rate`` a year and number ``births`` a year now.

    Those born x years ago were born at the rate ``births * exp(-growth_rate * x)``
    and a share S(x) of them is alive, so single age a holds about
    ``births * S(a + 0.5) * exp(-growth_rate * (a + 0.5))`` (the mid-point of the year
    of age) and the open group the integral of that density above 80. With
    ``growth_rate`` 0 this is the stationary population, whose numbers are the life
    table's person-years for a radix of ``births``.
    """
    mid = _MID_AGES
    pop = births * survivorship(mid) * np.exp(-growth_rate * mid)
    upper = _STABLE_OPEN_GRID
    pop[OPEN_AGE] = births * np.trapezoid(survivorship(upper) * np.exp(-growth_rate * upper), upper)
    return np.asarray(pop)
