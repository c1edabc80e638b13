"""Who is infected: the age and sex pattern of adult incidence, fitted with the curve.

The projection spreads each year's adult incidence over the sexes by the female to male
incidence rate ratio ``relative_risk_sex`` (the female rate among HIV-negative people
aged 15-49 is that ratio times the male rate, the total fixed by the incidence model)
and within a sex over the single ages 15-80 by ``relative_risk_age`` (only its shape
counts: the infections of the ages 15-49 add up to the sex's rate times its HIV-negative
people whatever its level). Curve and transmission models alike go through these two
arrays, so one pattern serves every incidence model.

:class:`AgeSexPattern` writes both arrays from six unconstrained numbers.

**Sex ratio.** The log ratio is a level at :data:`REFERENCE_YEAR` (2005) with a
log-linear change per decade, held at its values of :data:`RATIO_WINDOW` (1990 and
2020) before and after:

    log ratio(y) = sex_ratio + sex_ratio_change * (clip(y, 1990, 2020) - 2005) / 10

**Age curve.** Each sex's relative risk at single age a is a log-normal-shaped curve in
the years above an origin :data:`AGE_ORIGIN` = 10 (no infection below it), of peak 1 at
the peak age p and of log-scale spread s:

    rr(a) = exp(-0.5 * (log((a - 10) / (p - 10)) / s) ** 2)

skewed to the older ages, as incidence by age is, rising fast from sexual debut and
falling slowly. The curve does not change over time.

Parameters, priors (independent normals on these scales, truncated to the bounds),
and where they come from:

=====================  ======================  =============================================
parameter              scale                   prior
=====================  ======================  =============================================
``sex_ratio``          log of the ratio 2005   normal, mean log 1.8, sd 0.35 (1.5 allowed out)
``sex_ratio_change``   log ratio per decade    normal, mean 0, sd 0.25
``peak_age_male``      log(p - 10), p years    normal, mean log 18 (peak 28), sd 0.25
``spread_male``        log s                   normal, mean log 0.5, sd 0.3
``peak_age_female``    log(p - 10), p years    normal, mean log 12 (peak 22), sd 0.25
``spread_female``      log s                   normal, mean log 0.5, sd 0.3
=====================  ======================  =============================================

Sources (survey-era patterns of the generalised epidemics of eastern and southern
Africa). The population-based HIV impact assessments of 2015-2017 measured adult
incidence among women 15-49 one and a half to about three times that among men
(Zimbabwe, Malawi, Zambia, Lesotho, Eswatini: ZIMPHIA, MPHIA, ZAMPHIA, LePHIA and
SHIMS2 summary sheets and final reports, ICAP/Columbia University and the ministries
of health, 2016-2019), the ratio largest among young adults; the demographic and health
surveys of 2003-2010 found the female to male prevalence ratio at 15-24 between about
two and four (e.g. Kenya 2003, Zambia 2007, Zimbabwe 2005-06, Malawi 2010 DHS reports),
which a ratio of incidence of about two among all adults and a women's peak years
before the men's give. The prior's 95 % range for the 2005 ratio is 0.9-3.6, and
the change of the ratio over a decade a factor of 0.6-1.6. Incidence of women peaks at
about 20-25 and of men some five to ten years later, 25-35, in the same surveys and in
cohorts (e.g. de Oliveira et al., Lancet HIV 2017, KwaZulu-Natal; the Rakai cohort,
Wawer et al., J Infect Dis 2005): peaks of 28 (men, 95 % 21-39) and 22 (women, 18-30)
a priori. A spread of 0.5 puts a woman's risk at 15 at 0.2 of its peak and at 45 at
0.1; the prior's 95 % range of s, 0.28-0.9, holds curves from narrow to nearly flat
over 20-49.

The bounds keep the arithmetic sane far in the priors' tails (log prior -inf beyond
them): a ratio of e^-3 to e^3 at the reference year and a change of at most e^+-1.5 a
decade; peak ages 11-70; spreads e^-3 to e^1.5.

Rows of one sex leave the ratio at its prior (the curve's level takes what the ratio
would), rows of one broad age band leave the age curves there: they carry nothing of
either (:func:`data_carry_pattern` gives when the data do).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd  # type: ignore[import-untyped]

from ..errors import ArgumentError, ParameterError
from ..schema import DIMS

if TYPE_CHECKING:
    from ..model.projection import Projection

__all__ = ["AgeSexPattern", "PATTERN_CHOICES", "PATTERN_NAMES", "REFERENCE_YEAR", "RATIO_WINDOW",
           "AGE_ORIGIN", "MIN_BANDS", "data_carry_pattern", "pattern_for"]

PATTERN_CHOICES = ("auto", "fit", "fixed")
PATTERN_NAMES = ("sex_ratio", "sex_ratio_change", "peak_age_male", "spread_male", "peak_age_female",
                 "spread_female")
REFERENCE_YEAR = 2005.0
RATIO_WINDOW = (1990.0, 2020.0)
AGE_ORIGIN = 10.0
MIN_BANDS = 3  # age bands of each sex, none overlapping another, for pattern="auto" to fit the pattern

_PRIOR_MEAN = np.array([np.log(1.8), 0.0, np.log(18.0), np.log(0.5), np.log(12.0), np.log(0.5)])
_PRIOR_SD = np.array([0.35, 0.25, 0.25, 0.3, 0.25, 0.3])
_LOWER = np.array([-3.0, -1.5, np.log(1.0), -3.0, np.log(1.0), -3.0])
_UPPER = np.array([3.0, 1.5, np.log(60.0), 1.5, np.log(60.0), 1.5])


class AgeSexPattern:
    """The female to male incidence ratio over the years and each sex's age curve, from
    six unconstrained numbers (module docstring), written into a projection's
    ``relative_risk_sex`` and ``relative_risk_age``."""

    names = PATTERN_NAMES

    def __init__(self, years: Sequence[int] | np.ndarray) -> None:
        self.years = np.asarray(years, dtype=np.float64)
        clipped = np.clip(self.years, *RATIO_WINDOW)
        self._decades = (clipped - REFERENCE_YEAR) / 10.0
        self._log_age = np.log(np.asarray(DIMS["adult_age"].values, dtype=np.float64) - AGE_ORIGIN)
        self.prior_mean = _PRIOR_MEAN.copy()
        self.prior_sd = _PRIOR_SD.copy()

    @property
    def ndim(self) -> int:
        return len(self.names)

    def _usable(self, t: np.ndarray) -> bool:
        return bool(t.shape == (self.ndim,) and np.all(np.isfinite(t)) and np.all(t >= _LOWER)
                    and np.all(t <= _UPPER))

    def sex_ratio(self, theta: np.ndarray) -> np.ndarray:
        """The female to male incidence ratio of every year."""
        t = np.asarray(theta, dtype=np.float64)
        return np.asarray(np.exp(t[0] + t[1] * self._decades))

    def age_curves(self, theta: np.ndarray) -> np.ndarray:
        """(age 15-80, sex: male, female): each sex's relative risk, 1 at its peak."""
        t = np.asarray(theta, dtype=np.float64)
        out = np.empty((self._log_age.size, 2))
        for s, k in enumerate((2, 4)):
            z = (self._log_age - t[k]) / np.exp(t[k + 1])
            out[:, s] = np.exp(-0.5 * z * z)
        return out

    def arrays(self, theta: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """(``relative_risk_age`` [66, 2, T], ``relative_risk_sex`` [T]) of ``theta``; a
        :class:`~kestova_tools.errors.ParameterError` outside the prior's bounds."""
        t = self._checked(theta)
        curves = self.age_curves(t)
        age = np.asfortranarray(np.broadcast_to(curves[:, :, None], curves.shape + (self.years.size,)))
        return age, self.sex_ratio(t)

    def _checked(self, theta: np.ndarray) -> np.ndarray:
        t = np.asarray(theta, dtype=np.float64)
        if not self._usable(t):
            raise ParameterError(f"the age and sex pattern takes {self.ndim} finite parameters within their "
                                 f"bounds, got {t!r}")
        return t

    def apply(self, projection: Projection, theta: np.ndarray) -> None:
        """Writes :meth:`arrays` of ``theta`` into ``projection`` (the age curves
        broadcast over the years by the projection itself, without a copy of their own)."""
        t = self._checked(theta)
        projection.set("relative_risk_age", self.age_curves(t)[:, :, None])
        projection.set("relative_risk_sex", self.sex_ratio(t))

    def log_prior(self, theta: np.ndarray) -> float:
        t = np.asarray(theta, dtype=np.float64)
        if not self._usable(t):
            return -np.inf
        z = (t - self.prior_mean) / self.prior_sd
        return float(-0.5 * np.dot(z, z))

    def initial(self) -> np.ndarray:
        return self.prior_mean.copy()

    def spread(self) -> np.ndarray:
        return self.prior_sd.copy()

    def natural(self, theta: np.ndarray) -> dict[str, float]:
        """The parameters on their natural scales: the ratio at the reference year, its
        factor per decade, the peak ages (years) and the spreads."""
        t = np.asarray(theta, dtype=np.float64)
        return {"sex_ratio": float(np.exp(t[0])), "sex_ratio_change": float(np.exp(t[1])),
                "peak_age_male": float(AGE_ORIGIN + np.exp(t[2])), "spread_male": float(np.exp(t[3])),
                "peak_age_female": float(AGE_ORIGIN + np.exp(t[4])), "spread_female": float(np.exp(t[5]))}

    def theta_of(self, sex_ratio: float, sex_ratio_change: float, peak_age_male: float, spread_male: float,
                 peak_age_female: float, spread_female: float) -> np.ndarray:
        """``theta`` of a pattern given on natural scales (:meth:`natural`'s)."""
        return np.array([np.log(sex_ratio), np.log(sex_ratio_change), np.log(peak_age_male - AGE_ORIGIN),
                         np.log(spread_male), np.log(peak_age_female - AGE_ORIGIN), np.log(spread_female)])

    def settings(self) -> dict[str, Any]:
        return {"reference_year": REFERENCE_YEAR, "ratio_window": list(RATIO_WINDOW), "age_origin": AGE_ORIGIN}


def _disjoint_bands(age_min: np.ndarray, age_max: np.ndarray) -> int:
    """The most age bands among ``[age_min, age_max]`` of which no two overlap."""
    count, last = 0, -1
    for low, high in sorted(zip(age_min, age_max), key=lambda band: band[1]):
        if low > last:
            count, last = count + 1, high
    return count


def data_carry_pattern(data: pd.DataFrame) -> bool:
    """Whether survey rows give the pattern: rows of men and of women, each sex in at
    least :data:`MIN_BANDS` age bands of which none overlaps another (a peak age and a
    spread take three points of a curve, and with two the data leave a ridge between
    them; nested bands such as all ages, 15-49 and 15-24 place no three points apart)."""
    survey = data[data["source"] == "survey"] if "source" in data else data
    for sex in ("male", "female"):
        rows = survey[survey["sex"] == sex]
        if _disjoint_bands(rows["age_min"].to_numpy(dtype=np.int64), rows["age_max"].to_numpy(dtype=np.int64)) < MIN_BANDS:
            return False
    return True


def pattern_for(choice: str, data: pd.DataFrame, years: Sequence[int] | np.ndarray) -> AgeSexPattern | None:
    """The pattern a fit of ``data`` fits for ``choice``: "fit" always, "fixed" never (the
    parameter set's own arrays), "auto" where :func:`data_carry_pattern`."""
    if choice not in PATTERN_CHOICES:
        raise ArgumentError(f"pattern must be one of {', '.join(PATTERN_CHOICES)}, got {choice!r}")
    if choice == "fit" or (choice == "auto" and data_carry_pattern(data)):
        return AgeSexPattern(years)
    return None


def pattern_draws(samples: np.ndarray, names: Sequence[str] | np.ndarray) -> np.ndarray | None:
    """The pattern's parameters (draw, 6) of a fit's ``samples`` (draw, parameter) whose
    parameters are ``names``; None for a fit that kept the parameter set's pattern."""
    given = [str(n) for n in names]
    if not set(PATTERN_NAMES) <= set(given):
        return None
    at = [given.index(n) for n in PATTERN_NAMES]
    return np.asarray(samples, dtype=np.float64)[:, at]
