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

The conversions that bring a country's tables to the model's layout are here too:
age groups to single ages (:func:`single_ages`), death rates or probabilities of an
abridged or single-year life table to a survivorship function
(:func:`survivorship_from_rates`), life expectancy at birth of a table
(:func:`table_life_expectancy`) and of the model's survival probabilities
(:func:`life_expectancy`), and values of a few years to every year
(:func:`interpolate_years`). docs/countries.md gives their methods and references.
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
    "single_ages",
    "survivorship_from_rates",
    "rates_from_probabilities",
    "life_expectancy",
    "table_life_expectancy",
    "interpolate_years",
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


def single_ages(starts: np.ndarray, spans: np.ndarray, totals: np.ndarray, first: int,
                last: int) -> np.ndarray:
    """Numbers by single age ``first`` .. ``last - 1`` from numbers by age group
    (``starts`` and ``spans`` in years; a span of -1 or 0 marks an open last group,
    whose people stay together above ``last``).

    The method is osculatory interpolation of the cumulative numbers: a cubic spline
    (not-a-knot ends) through the cumulative totals at the group boundaries, its
    differences at whole ages giving the single ages. Every group keeps its total
    exactly, the numbers are smooth across groups (the cumulative curve has a continuous
    slope and curvature), and numbers that are a polynomial of degree two or less in age
    are recovered exactly. Where the spline would give a negative number (sharp edges
    such as the start of childbearing) the monotone piecewise cubic of Fritsch and
    Carlson is used instead, which keeps every number at or above 0. Groups already of
    one year are passed through as they are. Ages below the first group and above
    ``last`` are 0 and ignored respectively; the open group (and every group above
    ``last``) must begin at or above ``last``.
    """
    from scipy.interpolate import CubicSpline, PchipInterpolator  # type: ignore[import-untyped]

    starts = np.asarray(starts, dtype=np.float64)
    spans = np.asarray(spans, dtype=np.float64)
    totals = np.asarray(totals, dtype=np.float64)
    order = np.argsort(starts)
    starts, spans, totals = starts[order], spans[order], totals[order]
    closed = spans > 0
    if np.any(~closed[:-1]):
        raise ParameterError("only the last age group can be open (a span of -1)")
    ends = np.where(closed, starts + spans, np.inf)
    if np.any(starts[1:] != ends[:-1]):
        raise ParameterError(
            f"age groups must follow one another without gaps or overlaps; got groups starting at "
            f"{starts.astype(int).tolist()} with spans {spans.astype(int).tolist()}"
        )
    if starts[0] > first or (ends[-1] < last):
        raise ParameterError(
            f"age groups from {starts[0]:g} to {ends[-1]:g} do not cover single ages {first} to {last - 1}"
        )
    if not closed[-1] and starts[-1] < last:
        raise ParameterError(
            f"the open age group begins at {starts[-1]:g}; single ages up to {last - 1} need groups to age {last}"
        )
    ages = np.arange(first, last + 1, dtype=np.float64)
    keep = starts < last  # groups at or above `last` only feed the open group
    bounds = np.concatenate([starts[keep], ends[keep][-1:]])
    cumulative = np.concatenate([[0.0], np.cumsum(totals[keep])])
    if bounds.size < 4:
        spline: Callable[[np.ndarray], np.ndarray] = PchipInterpolator(bounds, cumulative)
    else:
        spline = CubicSpline(bounds, cumulative, bc_type="not-a-knot")
    at = np.clip(ages, bounds[0], bounds[-1])
    out = np.diff(spline(at))
    if np.any(out < 0):
        out = np.diff(PchipInterpolator(bounds, cumulative)(at))
    return np.asarray(out, dtype=np.float64)


def rates_from_probabilities(starts: np.ndarray, spans: np.ndarray, qx: np.ndarray) -> np.ndarray:
    """Death rates (constant forces of mortality) of the age groups of a life table
    given as probabilities of dying ``qx``: ``-log(1 - qx) / n`` for a group of ``n``
    years. The open last group (``qx`` 1) has no rate of its own: it continues the
    Gompertz growth of the rates of the last two closed groups (the rate of the last
    one times their ratio, per group width)."""
    starts = np.asarray(starts, dtype=np.float64)
    spans = np.asarray(spans, dtype=np.float64)
    qx = np.asarray(qx, dtype=np.float64)
    closed = spans > 0
    if np.any(qx[closed] < 0) or np.any(qx[closed] >= 1):
        raise ParameterError("probabilities of dying qx of closed age groups must be at least 0 and below 1")
    m = np.empty_like(qx)
    m[closed] = -np.log1p(-qx[closed]) / spans[closed]
    if not closed[-1]:
        if closed.sum() < 2:
            raise ParameterError("a life table of qx needs two closed age groups before the open one")
        m_last, m_prev = m[closed][-1], m[closed][-2]
        m[-1] = m_last * (m_last / m_prev if m_prev > 0 else 1.0)
    return m


def survivorship_from_rates(starts: np.ndarray, rates: np.ndarray) -> Survivorship:
    """The survivorship function of the death rates ``rates`` (per person-year) of the
    age groups beginning at ``starts`` (the last one open).

    Each rate is taken as the constant force of mortality of its group over the group
    as a whole, so that the cumulative hazard H at each group boundary is the sum of
    rate times width below it and the probability of dying within a group of n years
    is 1 - exp(-n m), as in the piecewise exponential life table. Between boundaries
    H follows the monotone piecewise cubic of Fritsch and Carlson through those
    points (osculatory interpolation of the cumulative hazard, as for
    :func:`single_ages`): the hazard is continuous and never below 0, and it falls
    through the first years of life and rises through old age instead of stepping at
    every boundary. Above the open group's start H grows at its rate. Rates constant
    over ages give exp(-m x) exactly.
    """
    from scipy.interpolate import PchipInterpolator

    starts = np.asarray(starts, dtype=np.float64)
    rates = np.asarray(rates, dtype=np.float64)
    if starts[0] != 0:
        raise ParameterError(f"death rates must begin at age 0, not {starts[0]:g}")
    if np.any(~np.isfinite(rates)) or np.any(rates < 0):
        raise ParameterError("death rates must be finite and at least 0")
    widths = np.diff(starts)
    at_starts = np.concatenate([[0.0], np.cumsum(rates[:-1] * widths)])
    last, open_rate = starts[-1], rates[-1]
    cumulative = PchipInterpolator(starts, at_starts) if starts.size > 1 else None

    def survivorship(x: np.ndarray) -> np.ndarray:
        x = np.asarray(x, dtype=np.float64)
        above = at_starts[-1] + open_rate * (x - last)
        inside = cumulative(np.clip(x, 0.0, last)) if cumulative is not None else above
        return np.asarray(np.exp(-np.where(x > last, above, inside)))

    return survivorship


def life_expectancy(survival: np.ndarray) -> np.ndarray:
    """Life expectancy at birth implied by survival probabilities in the ``age_reached``
    layout (first axis of 82 rows, any trailing axes), for a radix of one birth: the
    person-years of the first year of life are row 0 (the mean survival over that
    year), those of each later year of age L_a = L_(a-1) times row a, and those above
    80 the stationary open group, L_80 / (1 - row 81)."""
    sp = np.asarray(survival, dtype=np.float64)
    person_years = np.cumprod(sp[:POPULATION_ROWS], axis=0)  # L_0 .. L_80 of a radix of 1
    open_group = person_years[OPEN_AGE] / (1.0 - sp[POPULATION_ROWS])
    return np.asarray(person_years[:OPEN_AGE].sum(axis=0) + open_group)


def table_life_expectancy(starts: np.ndarray, spans: np.ndarray, mx: np.ndarray,
                          sex: str = "Total") -> float:
    """Life expectancy at birth of an abridged or single-year life table of death rates
    ``mx``, by the usual conversion (Preston, Heuveline and Guillot 2001, ch. 3):
    nqx = n mx / (1 + (n - nax) mx), with the years lived by those dying in the group
    nax = n / 2 but at ages 0 and 1-4, where the Coale-Demeny rules of their Table 3.3
    give them from the infant rate (``sex`` "Male", "Female" or "Total", the mean of
    both), and in the open group, which lives 1 / m."""
    starts = np.asarray(starts, dtype=np.float64)
    spans = np.asarray(spans, dtype=np.float64)
    mx = np.asarray(mx, dtype=np.float64)
    n = np.where(spans > 0, spans, np.inf)
    ax = n / 2.0
    m0 = mx[0]
    coefficients = {"Male": (0.045, 2.684, 0.330, 1.651, 2.816), "Female": (0.053, 2.800, 0.350, 1.522, 1.518)}
    chosen = [coefficients[sex]] if sex in coefficients else list(coefficients.values())
    a0 = np.mean([a + b * m0 if m0 < 0.107 else c for a, b, c, _, _ in chosen])
    a1 = np.mean([d - e * m0 if m0 < 0.107 else (1.361 if e > 2 else 1.524) for _, _, _, d, e in chosen])
    if spans[0] == 1:
        ax[0] = a0
        if starts.size > 1 and starts[1] == 1 and spans[1] == 4:
            ax[1] = a1
    lx, e_total = 1.0, 0.0
    for i in range(mx.size):
        if not np.isfinite(n[i]):
            e_total += lx / mx[i]
            break
        q = n[i] * mx[i] / (1.0 + (n[i] - ax[i]) * mx[i])
        deaths = lx * min(q, 1.0)
        e_total += n[i] * (lx - deaths) + ax[i] * deaths
        lx -= deaths
    return float(e_total)


def interpolate_years(table_years: np.ndarray, values: np.ndarray, years: np.ndarray, *,
                      log: bool = False) -> np.ndarray:
    """Values on the last axis at ``table_years`` to ``years``: linear between the
    years given (on the log scale with ``log``, so that rates changing by a constant
    factor a year are followed exactly), and held at the first and last year outside
    them."""
    table_years = np.asarray(table_years, dtype=np.float64)
    values = np.asarray(values, dtype=np.float64)
    years = np.asarray(years, dtype=np.float64)
    order = np.argsort(table_years)
    table_years, values = table_years[order], values[..., order]
    if log:
        if np.any(values <= 0):
            raise ParameterError("rates interpolated on the log scale must be above 0")
        values = np.log(values)
    flat = values.reshape(-1, table_years.size)
    out = np.stack([np.interp(years, table_years, row) for row in flat]).reshape(values.shape[:-1] + (years.size,))
    return np.exp(out) if log else out
