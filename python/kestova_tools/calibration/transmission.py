"""``transmission`` (:class:`TransmissionIncidence`): adult incidence driven by
transmission, fitted by its rate r(t).

Each year's incidence among HIV-negative adults aged 15-49 is r(t) times the
infectiousness of the adults living with HIV at the start of the year (untreated by CD4
stage, treated much less) over the living population 15-49, plus a seed pulse
(:mod:`kestova_tools.model.transmission` gives the formula, the infectiousness by stage
and on treatment, and their sources). Unlike a curve model, treatment lowers the
infections of the following years.

r(t) is a logistic on the log scale, from an early level to a late one:

    log r(y) = log_r_early + log_ratio * L((y - change_year) / change_width)

with L the logistic function, and the seed is an incidence ``exp(log_seed)`` added in
the year ``seed_year`` (a setting: by default 5 years after the first year of the
projection). Parameters and priors (first = the first year of the projection):

==================  ==================  ================================================
parameter           scale               prior
==================  ==================  ================================================
``log_r_early``     log per year        normal, mean log 0.3, sd 0.4
``log_ratio``       log of a ratio      normal, mean log 0.4, sd 0.6 (r_late / r_early),
                                        truncated at 0
``change_year``     year                normal, mean first + 25, sd 7
``change_width``    log years           normal, mean log 4, sd 0.5
``log_seed``        log per year        normal, mean log 1e-4, sd 1.5
==================  ==================  ================================================

An early r of 0.3 a year, with the default infectiousness (2.2 in the first CD4
stage, where most of the newly infected start), grows an epidemic by some 30 % a year
at first in the default scenario, and 0.2 barely sustains one: the epidemic is
sensitive to r, hence the narrow prior. The prior's late level, 0.4 of the early one,
is the fall of transmission that behaviour change and the epidemic's saturation of
those most at risk bring.
The log prior is -inf where r exceeds 1.5 a year, where r rises (``log_ratio`` > 0:
the prior is that of a transmission rate that falls or stays, truncated there) or the
seed reaches 1 % a year. A point whose epidemic outgrows the population (incidence of
the order of a half a year, where the fixed yearly number of infections exceeds the
HIV-negative adults) gives prevalence outside 0-1, which the likelihood rules out.

**After the last year with data** r(t) follows the same logistic, which by then is
within a few ``change_width`` of its late level whenever the data cover the change: it
is held, in effect, at its late level. With ``hold_after`` = a year (a setting), r is
held at its value of that year for every later year instead.

The incidence the model reports is the ``total_rate`` the run used, and :meth:`TransmissionIncidence.rate`
gives r(t) itself.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, ClassVar

import numpy as np

from ..errors import ArgumentError, ParameterError
from ..model.transmission import (
    DEFAULT_ART_INFECTIOUSNESS,
    DEFAULT_INFECTIOUSNESS,
    TransmissionInputs,
)
from ..schema import AGES_15_49
from .incidence import MODELS, IncidenceModel, _expit

if TYPE_CHECKING:
    from ..model.projection import Projection

__all__ = ["TransmissionIncidence"]

MAX_R = 1.5  # per year: with the largest default infectiousness, 5 infections a person-year at most
MAX_SEED = 0.01  # per year


class TransmissionIncidence(IncidenceModel):
    """Incidence from a transmission rate r(t), a logistic on the log scale, and a seed."""

    kind = "transmission"
    incidence_attrs: ClassVar[dict[str, str]] = {
        "long_name": "adult incidence total_rate driven by transmission", "units": "per person-year"}
    description: ClassVar[str] = f"adult incidence, ages {AGES_15_49.label} (transmission)"

    def __init__(self, years: Sequence[int] | np.ndarray, seed_year: int | None = None,
                 hold_after: int | None = None, infectiousness: Sequence[float] = DEFAULT_INFECTIOUSNESS,
                 art_infectiousness: float = DEFAULT_ART_INFECTIOUSNESS) -> None:
        super().__init__(years)
        first, last = int(self.years[0]), int(self.years[-1])
        self.seed_year = first + 5 if seed_year is None else int(seed_year)
        if not first < self.seed_year <= last:
            raise ArgumentError(f"seed_year {self.seed_year} must be a projected year {first + 1}-{last}")
        self.hold_after = None if hold_after is None else int(hold_after)
        if self.hold_after is not None and not first <= self.hold_after <= last:
            raise ArgumentError(f"hold_after {self.hold_after} must lie in {first}-{last}")
        # checked once here (ParameterError naming the input)
        self._template = TransmissionInputs(np.zeros(self.years.size), self.seed_year, 0.0,
                                            np.asarray(infectiousness, dtype=np.float64), float(art_infectiousness))
        self.prior_mean = np.array([np.log(0.3), np.log(0.4), first + 25.0, np.log(4.0), np.log(1e-4)])
        self.prior_sd = np.array([0.4, 0.6, 7.0, 0.5, 1.5])

    @property
    def names(self) -> tuple[str, ...]:
        return ("log_r_early", "log_ratio", "change_year", "change_width", "log_seed")

    def settings(self) -> dict[str, Any]:
        return {"seed_year": self.seed_year, "hold_after": self.hold_after,
                "infectiousness": [float(v) for v in self._template.infectiousness],
                "art_infectiousness": self._template.art_infectiousness}

    def rate(self, theta: np.ndarray) -> np.ndarray:
        """r(t) of every year of the projection for ``theta``."""
        t = np.asarray(theta, dtype=np.float64)
        y = self.years if self.hold_after is None else np.minimum(self.years, float(self.hold_after))
        return np.asarray(np.exp(t[0] + t[1] * _expit((y - t[2]) / np.exp(t[3]))))

    def inputs(self, theta: np.ndarray) -> TransmissionInputs:
        """The transmission inputs ``theta`` stands for."""
        t = np.asarray(theta, dtype=np.float64)
        return self._template.with_rate(self.rate(t), float(np.exp(t[4])))

    def apply(self, projection: Projection, theta: np.ndarray) -> None:
        t = np.asarray(theta, dtype=np.float64)
        if t.shape != (self.ndim,) or not np.all(np.isfinite(t)):
            raise ParameterError(f"the transmission model takes {self.ndim} finite parameters, got {t!r}")
        projection.set_transmission(self.inputs(t))

    def incidence(self, theta: np.ndarray, outputs: Mapping[str, np.ndarray]) -> np.ndarray:
        return np.asarray(outputs["total_rate"], dtype=np.float64)

    def log_prior(self, theta: np.ndarray) -> float:
        t = np.asarray(theta, dtype=np.float64)
        if t.shape != (self.ndim,) or not np.all(np.isfinite(t)):
            return -np.inf
        if t[0] >= np.log(MAX_R) or t[1] > 0.0 or t[4] >= np.log(MAX_SEED):
            return -np.inf
        z = (t - self.prior_mean) / self.prior_sd
        return float(-0.5 * np.dot(z, z))

    def initial(self) -> np.ndarray:
        return self.prior_mean.copy()

    def spread(self) -> np.ndarray:
        return self.prior_sd.copy()


MODELS["transmission"] = TransmissionIncidence
