"""Incidence models with few parameters, and their priors.

A model acts on a :class:`~kestova_tools.model.projection.Projection`: it writes what a
vector ``theta`` of unconstrained numbers stands for into the projection's inputs
(:meth:`IncidenceModel.apply`) before the run, reports the incidence of every year of
the projection for ``theta`` (:meth:`IncidenceModel.incidence`, given the outputs of
the run, saved every year), and gives the log density of its prior at ``theta``. A
model driven by the state of the projection reads that state from the outputs.
Every prior is proper, so the posterior is proper whatever the data.

A curve model (:class:`CurveIncidence`) turns ``theta`` into the input ``total_rate``
(incidence among HIV-negative people aged 15-49, per person-year) of every year, and
reports that curve.

``logistic`` (:class:`LogisticIncidence`), the shape of the default scenario's curve:

    rate(y) = level * L((y - rise_year) / rise_width)
                    * (floor + (1 - floor) * (1 - L((y - decline_year) / decline_width)))

with L the logistic function. The curve is not sampled in these terms, along which
prevalence data leave long curved ridges (a later rise with a higher level and an
earlier decline, a later and slower rise, an earlier and slower decline give nearly
the same prevalence), but by what the data pin down more directly:

* ``start_year``, the year the rise reaches a tenth of its level
  (rise_year = start_year + logit(0.9) rise_width);
* ``mean_rate``, the log of the curve's mean over the calendar years 1990-2015
  (:attr:`LogisticIncidence.WINDOW`, one value a year, both ends included), instead of
  the rise's asymptote ``level`` or the curve's peak: the infections of the years the
  surveys see are what prevalence data pin down most directly, whereas a peak trades
  against the widths of the rise and of the decline (level = exp(mean_rate) / mean s, with
  s the curve of level 1);
* ``decline_end``, the year the decline is 95 % done
  (decline_year = decline_end - logit(0.95) decline_width);
* ``late_floor``, the log of the floor's odds raised by a (1 - a), with a the share of
  the decline made by :attr:`LogisticIncidence.LATE_YEAR` = 2015, instead of the
  decline's ``floor``:

      late_floor = log(floor / (1 - floor) + a (1 - a)),   floor > 0  <=>  late_floor > log(a (1 - a)),

  a half-line whatever a (elsewhere the prior is 0). With the decline's end held, a
  wider decline starts earlier and needs a lower floor to keep the incidence of the
  years the surveys see: sampled by the floor, the decline's width and its floor lie on
  a narrow curved ridge (correlation -0.8 on a country's surveys). What the data pin
  there is the curve's share of its level in 2015, R m (R the rise's share of the
  level, m = 1 - a (1 - floor)): with a near 1, e^late_floor = a m / (1 - m) - (1 - a)^2,
  a function of m up to the factor a, which the data pin too, so that the ridge is
  straight, as it was when the sixth parameter was log(R m). That scale, though, made a
  funnel of an epidemic still rising: with the decline after 2015, a is tiny, and log(R m)
  was confined to a slab of width about a below log R, a width changing exponentially
  with the decline's year, in which no sampler moves well (R-hat 1.18 after the longest
  chains; docs/performance.md). Here a decline after 2015 leaves ``late_floor`` the
  floor's log odds (a (1 - a) ~ a vanishes), whose prior is the normal below, with no
  bound that moves with the decline. (logit m, the other half-line, has its bound at
  -log a, a ridge curved in the decline's year and width for a rising epidemic.)

Parameters and priors, in calendar years whatever years the projection covers:

==================  ===================  ==================================================
parameter           scale                prior
==================  ===================  ==================================================
``start_year``      year                 normal, mean 1988 - logit(0.9) x 3 = 1981.4, sd 8
``rise_width``      log years            normal, mean log 3, sd 0.5
``mean_rate``       log per year         that of the log peak normal, mean log 0.02, sd 1
``decline_end``     year                 decline_year - rise_year log-normal, log-mean
                                         log 10, log-sd 0.5 (zero where decline_year <=
                                         rise_year)
``decline_width``   log years            normal, mean log 4, sd 0.5
``late_floor``      log of odds          that of logit floor normal, mean logit 0.1, sd 1.5
                                         (share of the level), times the Jacobian below
==================  ===================  ==================================================

The peak is the highest value of the curve between the first and the last year of the
projection (level x max s, the maximum found on a grid of an eighth of a year refined by
a parabola, to about one part in a million). Given the widths, ``decline_end`` is the
gap between rise and decline shifted, so its prior, the gap's log-normal density,
integrates to one; given the others, ``mean_rate`` is the log peak shifted by
log(mean s / max s), so its prior is the log peak's normal density (a Jacobian of 1).
Given the other five, ``late_floor`` is the logit floor changed to another variable, so
its prior is the normal density of the logit floor times |d logit floor / d late_floor|
= e^late_floor / (e^late_floor - a (1 - a)) = e^(late_floor - logit floor). The prior on
the natural parameters (start, widths, peak, gap, floor) is thus exactly the one of the
curve sampled by its peak and its floor, and the joint prior is proper. Sampled so, the independence move of the sampler accepts
about twice as often (0.17 and 0.16 before, 0.31-0.38 and 0.30-0.34 after, on the
example and on a country's surveys; docs/performance.md), and the fits converge in about
half (the example) and a fifth (the country) of the evaluations. Those figures are of the
late share log(R m) in the place of ``late_floor``, which gives the example and the
country the same acceptance and cost; on an epidemic still rising, where the late share
left the chains at R-hat 1.16-1.18 after four times the default steps, ``late_floor``
converges at the default length (docs/performance.md).

The prior on the start is that of a rise centred in :data:`RISE_YEAR` = 1988 (sd 8: the
generalised epidemics of eastern and southern Africa rose through the 1980s and early
1990s) moved back by the prior's typical rise (logit(0.9) x 3 years); the prior on the
peak has the numbers the rise's level had when the curve was sampled by its level.

The curve is one of calendar years, evaluated in the years of the projection, so the
same data give the same posterior whether the projection starts in 1970 or 1980, as
long as the curve's peak lies in both. A start before the first year of the
projection is allowed: the curve is then already rising in the first year (incidence
among people all HIV-negative when the projection starts without HIV), which the data
of later years weigh. Where the curve's peak lies before the first year, the peak is
the curve's value in the first year, its highest in the projection. The window of
``mean_rate`` and the year of the share a in ``late_floor`` are calendar years too: the
curve is evaluated there whether or not the projection covers them.

``spline`` (:class:`SplineIncidence`): log incidence on a cubic B-spline basis with
equally spaced knots (every ``knot_spacing`` = 5 years) from the epidemic's start year
to the last year; zero incidence before the start. The prior on the coefficients b is a
second-order random walk: b[k] - 2 b[k-1] + b[k-2] ~ normal(0, tau), made proper by
b[0] ~ normal(log 1e-4, 2) and b[1] - b[0] ~ normal(log 10, 2). Its smoothness tau (log
incidence per knot spacing) is a parameter of the model, ``log_tau``, with the
hyperprior log tau ~ normal(log ``tau``, ``tau_sd``) (defaults :data:`TAU` = 0.75 and
:data:`TAU_SD` = 0.5: tau between 0.28 and 2.0 with 95 % probability; cut at 8 sd, where
it has no mass worth counting), so that data with a sharp peak can ask for a rougher
curve rather than have it smoothed away with false certainty, and smooth data for a
smoother one. The start is a calendar year, :data:`SPLINE_START`
= 1970 unless given, so the knots and the prior stay where they are whatever year the
projection starts in. A start before the first year puts the first knots before it:
the curve is then already on in the first year, and the coefficients of basis
functions that end before the first year leave the curve unchanged (their posterior
is their prior).

Beyond the last year of data the spline assumes that the random walk goes on: the
slope of log incidence keeps its last value as seen in the data, changed every knot
spacing by a normal step of sd tau. The median follows that trend, and the 95 % band
of log incidence k knot spacings past the data widens, beyond the data's own
uncertainty, by 1.96 tau sqrt(1 + 4 + ... + k^2) on either side (the random walk of a
slope), at the tau the data support: with tau 0.75, one knot spacing past the data the
band spans e^(+-1.5) (4.3 times the median at its top), two e^(+-3.3). Years far past
the data are the prior's, not the data's.

Both models give log prior -inf where the curve reaches :data:`MAX_RATE` = 0.25 per
year, and where the
logistic curve's widths leave :data:`LOG_WIDTH_LIMIT` (e^-12 to e^12 years, far out in
the tails of their priors) or the curve has no positive value in the projection's
years or in the window of ``mean_rate`` (a rise entirely after the last year), or a
``late_floor`` no floor in 0-1 gives: no arithmetic on such values is made.
The bound keeps the projection physical: adult incidence of a quarter a year is more
than twice the highest measured in cohort studies of the most affected groups (young
women in parts of southern Africa, below a tenth a year), yet well below where the
projection's yearly steps stop representing a year: with the default scenario's
demography, a rate of 0.5 a year from 1985 already takes survey prevalences past 1, and
0.9 a year gives "prevalences" of -666 and 36, whose logit is no measure of anything.
A model prevalence outside [0, 1] is also ruled out by the likelihood
(:class:`~kestova_tools.calibration.observations.Observations`). The prior medians (0.02 a year at
the peak) lie far inside it.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, ClassVar

import numpy as np

from ..errors import ArgumentError, ParameterError
from ..schema import AGES_15_49

if TYPE_CHECKING:
    from ..model.projection import Projection

__all__ = ["IncidenceModel", "CurveIncidence", "LogisticIncidence", "SplineIncidence", "incidence_model",
           "MODELS", "RISE_YEAR", "SPLINE_START", "MAX_RATE", "TAU", "TAU_SD"]

MAX_RATE = 0.25  # per year: the curves' bound (see above)
_LOG_MAX_RATE = float(np.log(MAX_RATE))
RISE_YEAR = 1988.0  # the prior's centre of the logistic rise, a calendar year
SPLINE_START = 1970.0  # the spline's start, a calendar year, unless given
TAU = 0.75  # the spline's prior median of tau, log incidence per knot spacing
TAU_SD = 0.5  # the sd of log tau's normal hyperprior
TAU_LIMIT = 8.0  # |log tau - log TAU| beyond this many TAU_SD: a prior of 0, no arithmetic on it
LOG_WIDTH_LIMIT = 12.0  # |log width| of the logistic's rise and decline beyond which the prior is 0


# (rise_year, decline_year, rise_width, decline_width) of a logistic curve's theta
_Geometry = tuple[float, float, np.float64, np.float64]
# (floor, its logit, log Jacobian, log level, log peak, geometry, curve of level 1 at the
# projection's years) of a logistic curve's theta
_Parts = tuple[float, float, float, float, float, _Geometry, np.ndarray]


def _positions(grid: np.ndarray, points: np.ndarray) -> np.ndarray | None:
    """The positions of ``points`` in the sorted ``grid``, where every point is one of
    its values exactly; else None."""
    at = np.searchsorted(grid, points)
    if np.any(at >= grid.size) or not np.array_equal(grid[np.minimum(at, grid.size - 1)], points):
        return None
    return np.asarray(at, dtype=np.intp)


def _expit(x: np.ndarray) -> np.ndarray:
    return np.asarray(0.5 * (1.0 + np.tanh(0.5 * np.asarray(x))))


def _log_expit(x: float) -> float:
    """log L(x), without underflow far out on either side."""
    return float(-np.logaddexp(0.0, -x))


def _logit(p: float) -> float:
    return float(np.log(p / (1.0 - p)))


class IncidenceModel(ABC):
    """Incidence over the projection's years from a parameter vector, acting on the
    projection's inputs."""

    kind: str = ""
    # the attributes of the incidence the model reports, in a fit
    incidence_attrs: ClassVar[dict[str, str]] = {"long_name": "fitted incidence", "units": "per person-year"}
    description: ClassVar[str] = "incidence"  # what the reported incidence is, for a figure

    def __init__(self, years: Sequence[int] | np.ndarray) -> None:
        self.years = np.asarray(years, dtype=np.float64)

    @property
    @abstractmethod
    def names(self) -> tuple[str, ...]:
        """The names of the parameters, in the order of ``theta``."""

    @property
    def ndim(self) -> int:
        return len(self.names)

    @abstractmethod
    def apply(self, projection: Projection, theta: np.ndarray) -> None:
        """Writes the inputs ``theta`` stands for into ``projection`` (a
        :class:`~kestova_tools.errors.ParameterError` for values the model cannot run)."""

    @abstractmethod
    def incidence(self, theta: np.ndarray, outputs: Mapping[str, np.ndarray]) -> np.ndarray:
        """The incidence reported for ``theta``, one value a year of the projection;
        ``outputs``: the raw arrays of the run with ``theta`` applied, saved every year."""

    @abstractmethod
    def log_prior(self, theta: np.ndarray) -> float:
        """Log prior density (up to a constant) at ``theta``; -inf outside its support."""

    @abstractmethod
    def initial(self) -> np.ndarray:
        """A starting point for the search of the posterior mode: the prior's centre."""

    @abstractmethod
    def spread(self) -> np.ndarray:
        """A typical scale of each parameter (its prior standard deviation)."""

    def settings(self) -> dict[str, Any]:
        """What, besides the years, rebuilds this model (stored with a fit)."""
        return {}

class CurveIncidence(IncidenceModel):
    """A curve of the input :attr:`input` over the projection's years, reported as the
    incidence."""

    input: ClassVar[str] = "total_rate"
    incidence_attrs: ClassVar[dict[str, str]] = {"long_name": f"fitted adult incidence {input}",
                                                 "units": "per person-year"}
    description: ClassVar[str] = f"adult incidence, ages {AGES_15_49.label}"

    @abstractmethod
    def rate(self, theta: np.ndarray) -> np.ndarray:
        """The curve (``total_rate``) of every year for parameters ``theta``."""

    def apply(self, projection: Projection, theta: np.ndarray) -> None:
        projection.set(self.input, self.rate(theta))

    def incidence(self, theta: np.ndarray, outputs: Mapping[str, np.ndarray] | None = None) -> np.ndarray:
        return self.rate(theta)


class LogisticIncidence(CurveIncidence):
    """A logistic rise to a level, times a logistic decline towards a floor, given by
    its mean over :attr:`WINDOW`, the years of its rise and decline and its floor's log
    odds raised by the share of the decline made in :attr:`LATE_YEAR` (module notes)."""

    kind = "logistic"
    GRID_STEP = 0.125  # years between the points where the peak is looked for
    START = _logit(0.9)  # rise_year - start_year, in rise widths
    END = _logit(0.95)  # decline_end - decline_year, in decline widths
    LATE_YEAR = 2015.0  # the calendar year of the decline's share in ``late_floor``
    WINDOW = (1990, 2015)  # the calendar years (both included) of ``mean_rate``

    def __init__(self, years: Sequence[int] | np.ndarray) -> None:
        super().__init__(years)
        first = float(self.years[0])
        # the prior on the natural scales: start_year, log rise_width, log peak,
        # log gap, log decline_width, logit floor
        self.prior_mean = np.array([RISE_YEAR - self.START * 3.0, np.log(3.0), np.log(0.02), np.log(10.0),
                                    np.log(4.0), _logit(0.1)])
        self.prior_sd = np.array([8.0, 0.5, 1.0, 0.5, 0.5, 1.5])
        n = int(round((self.years[-1] - first) / self.GRID_STEP))
        self._grid = np.linspace(first, float(self.years[-1]), n + 1)
        self._window = np.arange(self.WINDOW[0], self.WINDOW[1] + 1, dtype=np.float64)
        # the years and the window's years among the grid's points (None where some are
        # not): the curve there is the grid's, computed once per theta
        self._grid_years = _positions(self._grid, self.years)
        self._grid_window = _positions(self._grid, self._window)
        self._last_parts: tuple[tuple[tuple[int, ...], bytes], _Parts | None] | None = None

    @property
    def names(self) -> tuple[str, ...]:
        return ("start_year", "rise_width", "mean_rate", "decline_end", "decline_width", "late_floor")

    @classmethod
    def _centres(cls, t: np.ndarray) -> tuple[float, float]:
        """(rise_year, decline_year) of ``theta``."""
        rise_year, decline_year, _, _ = cls._geometry(t)
        return rise_year, decline_year

    @classmethod
    def _geometry(cls, t: np.ndarray) -> _Geometry:
        """(rise_year, decline_year, rise_width, decline_width) of ``theta``, worked out
        once for the several curves of one ``theta``."""
        rise_width, decline_width = np.exp(t[1]), np.exp(t[4])
        return float(t[0] + cls.START * rise_width), float(t[3] - cls.END * decline_width), rise_width, decline_width

    @classmethod
    def _log_bound(cls, t: np.ndarray, g: _Geometry | None = None) -> float:
        """log (a (1 - a)), a the share of the decline made in :attr:`LATE_YEAR`: the
        ``late_floor`` of a floor of 0 (-inf where a rounds to 0 or 1); ``g`` the
        :meth:`_geometry` of ``theta`` when known."""
        with np.errstate(over="ignore", divide="ignore"):  # years of 1e300: shares of 0 or 1
            _, decline_year, _, decline_width = cls._geometry(t) if g is None else g
            x = (cls.LATE_YEAR - decline_year) / decline_width
            return _log_expit(x) + _log_expit(-x)

    @classmethod
    def _floor(cls, t: np.ndarray, g: _Geometry | None = None) -> tuple[float, float, float] | None:
        """(floor, its logit, log |d logit floor / d late_floor|) of ``theta``, or None
        where ``late_floor`` lies at or below log(a (1 - a)), the floor of 0, with a
        the share of the decline made in :attr:`LATE_YEAR`."""
        log_k = cls._log_bound(t, g)
        v = float(t[5])
        if not v > log_k:
            return None
        logit_floor = v + float(np.log(-np.expm1(log_k - v)))  # log (e^v - a (1 - a)): the floor's log odds
        if not np.isfinite(logit_floor):
            return None
        return float(_expit(np.asarray(logit_floor))), logit_floor, v - logit_floor

    @classmethod
    def _shape(cls, y: np.ndarray, t: np.ndarray, floor: float, g: _Geometry | None = None) -> np.ndarray:
        """The curve of level 1 at the years ``y`` (``g``: the :meth:`_geometry` of
        ``theta`` when known)."""
        rise_year, decline_year, rise_width, decline_width = cls._geometry(t) if g is None else g
        rise = _expit((y - rise_year) / rise_width)
        return np.asarray(rise * (floor + (1.0 - floor) * _expit((decline_year - y) / decline_width)))

    def _shape_peak(self, t: np.ndarray, floor: float, g: _Geometry | None = None,
                    values: np.ndarray | None = None) -> float:
        """The highest value of the curve of level 1 over the projection's years: the
        best point of a fine grid, refined by a parabola through it and its neighbours
        (on the log scale, where the peak of a logistic product is near quadratic);
        ``values``: the curve on the grid, when known."""
        if values is None:
            values = self._shape(self._grid, t, floor, g)
        k = int(np.argmax(values))
        best = float(values[k])
        if 0 < k < values.size - 1 and best > 0.0 and values[k - 1] > 0.0 and values[k + 1] > 0.0:
            a, b, c = np.log(values[k - 1]), np.log(best), np.log(values[k + 1])
            curvature = a - 2.0 * b + c
            if curvature < 0.0:
                return float(np.exp(b - 0.125 * (c - a) ** 2 / curvature))
        return best

    def _log_scales(self, t: np.ndarray, floor: float, g: _Geometry | None = None,
                    on_grid: np.ndarray | None = None) -> tuple[float, float] | None:
        """(log level, log peak) of ``theta`` with its ``floor``: the level that gives
        the curve its mean ``exp(mean_rate)`` over :attr:`WINDOW`, and the curve's
        highest value over the projection's years; None where the curve of level 1 has
        no positive value in the window or in the projection's years."""
        window = (self._shape(self._window, t, floor, g) if on_grid is None or self._grid_window is None
                  else on_grid[self._grid_window])
        mean = float(np.add.reduce(window) / window.size)  # np.mean's sum and division, without its wrapper
        top = self._shape_peak(t, floor, g, on_grid)
        if not (mean > 0.0 and top > 0.0):
            return None
        log_level = float(t[2]) - float(np.log(mean))
        return log_level, log_level + float(np.log(top))

    def natural(self, theta: np.ndarray) -> dict[str, float]:
        """The parameters on their natural scales (years, per year, share), with the
        rise's ``level``, the curve's ``peak``, the ``floor`` and the curve's share of its
        level in :attr:`LATE_YEAR` (``late_share``) they imply (an
        :class:`~kestova_tools.errors.ArgumentError` where ``theta`` has no curve)."""
        t = np.asarray(theta, dtype=np.float64)
        of_floor = self._floor(t) if self._usable(t) else None
        scales = None if of_floor is None else self._log_scales(t, of_floor[0])
        if of_floor is None or scales is None:
            raise ArgumentError("theta has no logistic curve: its late_floor is not one of a floor in 0-1, "
                                "or the curve has no positive value in the projection's years")
        rise_year, decline_year = self._centres(t)
        return {"start_year": float(t[0]), "rise_year": rise_year, "rise_width": float(np.exp(t[1])),
                "mean_rate": float(np.exp(t[2])), "peak": float(np.exp(scales[1])), "level": float(np.exp(scales[0])),
                "decline_year": decline_year, "decline_end": float(t[3]), "decline_width": float(np.exp(t[4])),
                "late_share": float(self._shape(np.array([self.LATE_YEAR]), t, of_floor[0])[0]),
                "floor": of_floor[0]}

    def theta_of(self, rise_year: float, rise_width: float, level: float, decline_year: float,
                 decline_width: float, floor: float) -> np.ndarray:
        """``theta`` of a curve given on natural scales, with the rise's asymptote
        ``level`` (``decline_year`` > ``rise_year``, 0 < ``floor`` < 1)."""
        t = np.array([rise_year - self.START * rise_width, np.log(rise_width), 0.0,
                      decline_year + self.END * decline_width, np.log(decline_width), 0.0])
        t[5] = float(np.logaddexp(_logit(floor), self._log_bound(t)))  # log (floor / (1 - floor) + a (1 - a))
        t[2] = np.log(level * float(np.mean(self._shape(self._window, t, floor))))
        return t

    @staticmethod
    def _usable(t: np.ndarray) -> bool:
        """Whether the curve's arithmetic is defined at ``t``: six finite numbers whose
        widths lie within :data:`LOG_WIDTH_LIMIT`."""
        return bool(t.shape == (6,) and np.all(np.isfinite(t)) and abs(t[1]) <= LOG_WIDTH_LIMIT
                    and abs(t[4]) <= LOG_WIDTH_LIMIT)

    def _parts(self, t: np.ndarray) -> _Parts | None:
        """(floor, its logit, log |d logit floor / d late_floor|, log level, log peak,
        :meth:`_geometry`) of ``theta``, or None where it has no curve or the curve's
        peak reaches :data:`MAX_RATE`. The prior and the curve of one ``theta`` both
        need them: the last ``theta``'s are kept, keyed by its shape and bytes, so that
        the log posterior's prior and its run compute them once."""
        key = (t.shape, t.tobytes())
        last = self._last_parts
        if last is not None and last[0] == key:
            return last[1]
        parts = self._compute_parts(t)
        self._last_parts = (key, parts)  # one assignment: a thread reads the old pair or the new
        return parts

    def _compute_parts(self, t: np.ndarray) -> _Parts | None:
        if not self._usable(t):
            return None
        g = self._geometry(t)
        of_floor = self._floor(t, g)
        if of_floor is None:
            return None
        on_grid = self._shape(self._grid, t, of_floor[0], g)
        scales = self._log_scales(t, of_floor[0], g, on_grid)
        if scales is None or not scales[1] < _LOG_MAX_RATE:
            return None
        years = self._shape(self.years, t, of_floor[0], g) if self._grid_years is None else on_grid[self._grid_years]
        return of_floor + scales + (g, years)

    def rate(self, theta: np.ndarray) -> np.ndarray:
        """The curve of every year; a :class:`~kestova_tools.errors.ParameterError` where
        it is not defined (widths out of range, a late_floor no floor in 0-1 gives, no
        positive value in the projection's years or in the window of ``mean_rate``, a
        peak at :data:`MAX_RATE` or above)."""
        t = np.asarray(theta, dtype=np.float64)
        parts = self._parts(t)
        if parts is None:
            raise ParameterError("the logistic curve's parameters must be finite, its widths e^-12 to e^12 "
                                 f"years, its late_floor one of a floor in 0-1 and its peak below {MAX_RATE:g} "
                                 "per year")
        return np.asarray(np.exp(parts[3]) * parts[6])

    def log_prior(self, theta: np.ndarray) -> float:
        t = np.asarray(theta, dtype=np.float64)
        parts = self._parts(t)
        if parts is None:
            return -np.inf
        floor, logit_floor, log_jacobian, log_level, log_peak, (rise_year, decline_year, _, _), _ = parts
        if not decline_year > rise_year:
            return -np.inf
        log_gap = np.log(decline_year - rise_year)
        z = (np.array([t[0], t[1], log_peak, log_gap, t[4], logit_floor]) - self.prior_mean) / self.prior_sd
        with np.errstate(over="ignore"):  # years of 1e300: a density of 0
            # the log-normal density of the gap, and the change from logit floor to late_floor
            # (that from log peak to mean_rate, a shift given the others, has a Jacobian of 1)
            return float(-0.5 * np.dot(z, z) - log_gap + log_jacobian)

    def initial(self) -> np.ndarray:
        m = self.prior_mean
        rise_year = m[0] + self.START * np.exp(m[1])
        t = self.theta_of(rise_year, float(np.exp(m[1])), 1.0, rise_year + float(np.exp(m[3])),
                          float(np.exp(m[4])), float(_expit(m[5])))
        floor = float(_expit(m[5]))
        t[2] += m[2] - float(np.log(self._shape_peak(t, floor)))  # a peak at the prior's median
        return t

    def spread(self) -> np.ndarray:
        sd = self.prior_sd
        t = self.initial()
        of_floor = self._floor(t)
        late = sd[5] * float(np.exp(-of_floor[2])) if of_floor is not None else sd[5]
        return np.array([sd[0], sd[1], sd[2], np.hypot(sd[0], np.exp(self.prior_mean[3]) * sd[3]), sd[4], late])


class SplineIncidence(CurveIncidence):
    """Log incidence on a cubic B-spline basis with a second-order random-walk prior
    whose smoothness ``log_tau`` is learned (hyperprior log tau ~ normal(log ``tau``,
    ``tau_sd``)); after the last data the random walk continues (module notes)."""

    kind = "spline"
    degree = 3

    def __init__(self, years: Sequence[int] | np.ndarray, start: int | None = None,
                 knot_spacing: float = 5.0, tau: float = TAU, tau_sd: float = TAU_SD) -> None:
        super().__init__(years)
        from scipy.interpolate import BSpline  # type: ignore[import-untyped]

        last = float(self.years[-1])
        self.start = SPLINE_START if start is None else float(start)
        if not (knot_spacing > 0 and tau > 0 and tau_sd > 0):
            raise ArgumentError("knot_spacing, tau and tau_sd must be positive")
        if not self.start < last - knot_spacing:
            raise ArgumentError(f"the epidemic's start {self.start:g} must lie before {last - knot_spacing:g} "
                                f"(one knot spacing before the last year)")
        self.knot_spacing = float(knot_spacing)
        self.tau = float(tau)
        self.tau_sd = float(tau_sd)
        n_intervals = int(np.ceil((last - self.start) / knot_spacing))
        inner = self.start + knot_spacing * np.arange(n_intervals + 1)
        k = self.degree
        knots = np.concatenate([inner[0] - knot_spacing * np.arange(k, 0, -1), inner,
                                inner[-1] + knot_spacing * np.arange(1, k + 1)])
        self._on = self.years >= self.start
        x = self.years[self._on]
        self.basis = np.asarray(BSpline.design_matrix(x, knots, k, extrapolate=False).toarray())
        self.n_basis = self.basis.shape[1]

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(f"b{i}" for i in range(self.n_basis)) + ("log_tau",)

    def settings(self) -> dict[str, Any]:
        return {"start": self.start, "knot_spacing": self.knot_spacing, "tau": self.tau, "tau_sd": self.tau_sd}

    def rate(self, theta: np.ndarray) -> np.ndarray:
        t = np.asarray(theta, dtype=np.float64)
        out = np.zeros(self.years.size)
        out[self._on] = np.exp(self.basis @ t[: self.n_basis])
        return out

    def log_prior(self, theta: np.ndarray) -> float:
        t = np.asarray(theta, dtype=np.float64)
        if t.shape != (self.n_basis + 1,) or not np.all(np.isfinite(t)):
            return -np.inf
        b, log_tau = t[: self.n_basis], float(t[-1])
        if np.max(b) >= np.log(MAX_RATE) or abs(log_tau - np.log(self.tau)) > TAU_LIMIT * self.tau_sd:
            return -np.inf
        d2 = np.diff(b, 2) * np.exp(-log_tau)
        z0 = (b[0] - np.log(1e-4)) / 2.0
        z1 = (b[1] - b[0] - np.log(10.0)) / 2.0
        zt = (log_tau - np.log(self.tau)) / self.tau_sd
        # the random walk's normal densities given tau, their log(1 / tau) each, and the hyperprior
        return float(-0.5 * (z0 * z0 + z1 * z1 + np.dot(d2, d2) + zt * zt) - d2.size * log_tau)

    def initial(self) -> np.ndarray:
        # a rise from 1e-4 to about 1 % a year over the first knots, then level; tau at its prior median
        b = np.log(1e-4) + np.log(10.0) * np.minimum(np.arange(self.n_basis), 2)
        return np.asarray(np.r_[b, np.log(self.tau)], dtype=np.float64)

    def spread(self) -> np.ndarray:
        return np.asarray(np.r_[np.full(self.n_basis, 0.5), self.tau_sd], dtype=np.float64)


MODELS: dict[str, type[IncidenceModel]] = {"logistic": LogisticIncidence, "spline": SplineIncidence}


def incidence_model(model: str | IncidenceModel, years: Sequence[int] | np.ndarray,
                    settings: dict[str, Any] | None = None) -> IncidenceModel:
    """The incidence model named ``model`` ("logistic" or "spline") over ``years``, or
    ``model`` itself when it is already one."""
    if isinstance(model, IncidenceModel):
        return model
    cls = MODELS.get(str(model))
    if cls is None:
        raise ArgumentError(f"unknown incidence model {model!r}; expected one of {', '.join(MODELS)}")
    return cls(years, **(settings or {}))
