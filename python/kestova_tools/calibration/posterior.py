"""The posterior of an incidence model's parameters given observations.

Likelihood: the sum of the log densities of the rows of every kind of observation
(:mod:`.observations`: household survey prevalence, antenatal clinic prevalence with its
bias, estimated with a normal(0, 1) prior on the logit scale when the data hold clinic
rows). The parameters are the incidence model's, then those of the age and sex pattern
of incidence when it is fitted (:mod:`.pattern`), then those of the kinds of row the
data hold.

One evaluation applies the incidence model (and the pattern) to a
:class:`~kestova_tools.model.projection.Projection` in place, runs it saving only the
years of the data, and computes the model's value of every row from the raw arrays with
a few NumPy reductions.
"""

from __future__ import annotations

import math
from typing import Any, NamedTuple

import numpy as np
import pandas as pd  # type: ignore[import-untyped]
import xarray as xr

from ..compute.executor import ModelInputs
from ..data.estimates import estimate_arrays, stack_estimates
from ..data.indicators import stack_indicators
from ..data.parameters import model_arrays, validate_parameters
from ..errors import ArgumentError, FitError, ParameterError
from ..model.projection import Projection, saved_steps
from ..schema import ESTIMATES, INDICATORS
from .incidence import IncidenceModel
from .observations import BIAS_PRIOR_SD, Observations, expit, logit
from .pattern import AgeSexPattern

__all__ = ["Posterior", "Summary", "BIAS_PRIOR_SD", "logit", "expit"]


class Summary(NamedTuple):
    """What a fit keeps of one posterior draw, every year of the projection."""

    indicators: np.ndarray  # (indicator, year) in the order of INDICATORS
    curves: np.ndarray  # (group, year): what each group of rows measures, biases applied
    fitted: np.ndarray  # (row,): the same of every row in its year
    incidence: np.ndarray  # (year,): the incidence the model reports
    estimates: np.ndarray  # (estimate, year) in the order of ESTIMATES


class Posterior:
    """Log posterior of an incidence model's parameters (and the antenatal clinic bias,
    when the data have antenatal clinic rows) given checked observations.

    Calling it with a parameter vector returns the log posterior (-inf where the prior
    or the model rules the point out). Picklable: the parameter set travels as its
    :class:`~kestova_tools.compute.executor.ModelInputs`, and the projection is built
    where the object is unpickled, on first use.
    """

    def __init__(self, parameters: xr.Dataset, data: pd.DataFrame, model: IncidenceModel,
                 pattern: AgeSexPattern | None = None) -> None:
        validate_parameters(parameters)
        self.parameters = parameters
        self.data = data.reset_index(drop=True)
        self.model = model
        self.pattern = pattern  # None: the parameter set's own relative_risk_age and _sex
        self.years = np.asarray(parameters["year"].values, dtype=np.int64)
        if model.years.size != self.years.size or np.any(model.years != self.years):
            raise FitError("the incidence model's years are not the parameter set's years")
        self.save_years = np.unique(self.data["year"].to_numpy(dtype=np.int64))
        steps = np.searchsorted(self.save_years, self.data["year"].to_numpy(dtype=np.int64))
        self.observations = Observations(self.data, steps)
        self.has_bias = "anc_bias" in self.observations.names
        self._save = [int(y) for y in self.save_years]
        self._steps = saved_steps(self._save, self.years)  # checked once, not at every run
        # where theta splits: the incidence model's, the pattern's, the kinds of row's
        self._cuts = (model.ndim, model.ndim + len(self._pattern_names))
        self._ndim = self._cuts[1] + len(self.observations.names)
        # the distinct kinds of row (source, sex, ages), for their values over every year
        self.groups = self.observations.groups
        self.row_group = self.observations.row_group
        self.row_step = self.data["year"].to_numpy(dtype=np.int64) - int(self.years[0])
        # what a worker gets of the parameter set: the model's arrays, years, attributes
        self.inputs = ModelInputs(model_arrays(parameters), self.years, dict(parameters.attrs))
        self.evaluations = 0

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state.pop("parameters", None)  # travels as self.inputs; a copy elsewhere has no .parameters
        return state

    @property
    def names(self) -> tuple[str, ...]:
        return self.model.names + self._pattern_names + self.observations.names

    @property
    def _pattern_names(self) -> tuple[str, ...]:
        return () if self.pattern is None else self.pattern.names

    @property
    def ndim(self) -> int:
        return self._ndim

    @property
    def projection(self) -> Projection:
        """The projection of the parameter set in this process (built on first use)."""
        return self.inputs.built()

    def initial(self) -> np.ndarray:
        return np.concatenate([self.model.initial(), *self._pattern_of("initial"), self.observations.initial()])

    def spread(self) -> np.ndarray:
        return np.concatenate([self.model.spread(), *self._pattern_of("spread"), self.observations.spread()])

    def _pattern_of(self, what: str) -> list[np.ndarray]:
        return [] if self.pattern is None else [getattr(self.pattern, what)()]

    def parts(self, theta: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """(the incidence model's parameters, those of the kinds of observation)."""
        theta = np.asarray(theta, dtype=np.float64)
        return theta[: self.model.ndim], theta[self.model.ndim + len(self._pattern_names):]

    def pattern_part(self, theta: np.ndarray) -> np.ndarray:
        """The pattern's parameters of ``theta`` (none when the pattern is not fitted)."""
        a = self.model.ndim
        return np.asarray(theta, dtype=np.float64)[a: a + len(self._pattern_names)]

    def split(self, theta: np.ndarray) -> tuple[np.ndarray, float]:
        """(the incidence model's parameters, the antenatal clinic bias: 0 without
        antenatal clinic rows)."""
        curve, rest = self.parts(theta)
        return curve, float(theta[-1]) if self.has_bias else 0.0

    def _split3(self, theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(the incidence model's, the pattern's, the kinds of row's parameters) of a
        ``theta`` of the right shape (ArgumentError otherwise)."""
        theta = np.asarray(theta, dtype=np.float64)
        if theta.shape != (self._ndim,):
            raise ArgumentError(f"expected {self.ndim} parameters ({', '.join(self.names)}), got shape {theta.shape}")
        a, b = self._cuts
        return theta[:a], theta[a:b], theta[b:]

    def _log_prior(self, curve: np.ndarray, pattern: np.ndarray, rest: np.ndarray) -> float:
        lp = self.model.log_prior(curve)
        if self.pattern is not None:
            lp += self.pattern.log_prior(pattern)
        of_rows = self.observations.log_prior(rest)
        if of_rows is not None:
            lp += of_rows
        return float(lp)

    def log_prior(self, theta: np.ndarray) -> float:
        return self._log_prior(*self._split3(theta))

    def log_likelihood_of(self, prevalence: np.ndarray, bias: float = 0.0) -> float:
        """Log likelihood of the model's values ``prevalence`` (one per row, before
        the antenatal clinic bias ``bias``)."""
        rest = np.array([bias], dtype=np.float64) if self.has_bias else np.zeros(0)
        return self.observations.log_likelihood(np.asarray(prevalence, dtype=np.float64), rest)

    def run(self, theta: np.ndarray, save: Any) -> dict[str, np.ndarray] | None:
        """The raw arrays of a projection with the incidence model applied for
        ``theta`` (None if the model cannot run those values)."""
        return self._run(self.parts(theta)[0], self.pattern_part(theta), save)

    def _run(self, curve: np.ndarray, pattern: np.ndarray, save: Any,
             steps: list[int] | None = None) -> dict[str, np.ndarray] | None:
        """:meth:`run` of the parts of a theta; with ``steps``, those time steps (of
        :func:`~kestova_tools.model.projection.saved_steps`) saved instead."""
        with self.inputs.projection() as proj:
            try:
                self.model.apply(proj, curve)
                if self.pattern is not None:
                    self.pattern.apply(proj, pattern)
            except ParameterError:
                return None
            self.evaluations += 1
            return proj.run(save) if steps is None else proj.run_steps(steps)

    def _prevalence(self, curve: np.ndarray, pattern: np.ndarray) -> np.ndarray:
        outputs = self._run(curve, pattern, self._save, self._steps)
        if outputs is None:
            return np.full(len(self.data), np.nan)
        return self.observations.predicted(outputs)

    def prevalence(self, theta: np.ndarray) -> np.ndarray:
        """The model's value of every row (before the bias) for ``theta``."""
        return self._prevalence(self.parts(theta)[0], self.pattern_part(theta))

    def log_likelihood(self, theta: np.ndarray) -> float:
        return self.observations.log_likelihood(self.prevalence(theta), self.parts(theta)[1])

    def __call__(self, theta: np.ndarray) -> float:
        curve, pattern, rest = self._split3(theta)  # theta split once, for the prior and the run
        lp = self._log_prior(curve, pattern, rest)
        if not math.isfinite(lp):
            return -math.inf
        ll = self.observations.log_likelihood(self._prevalence(curve, pattern), rest)
        return lp + ll if math.isfinite(ll) else -math.inf

    def log_posterior_many(self, positions: np.ndarray) -> np.ndarray:
        """The log posterior of every row of ``positions``, in order."""
        return np.array([self(p) for p in np.atleast_2d(positions)], dtype=np.float64)

    def missing_summary(self) -> Summary:
        """The :class:`Summary` of a draw the model could not run: every value missing."""
        n_years = self.years.size
        return Summary(np.full((len(INDICATORS), n_years), np.nan), np.full((len(self.groups), n_years), np.nan),
                       np.full(len(self.data), np.nan), np.full(n_years, np.nan),
                       np.full((len(ESTIMATES), n_years), np.nan))

    def summaries(self, thetas: list[np.ndarray]) -> list[Summary | None]:
        """What a fit keeps of each posterior draw in ``thetas``, from a run saving every
        year (a :class:`Summary`): the indicators of :data:`kestova_tools.INDICATORS`
        by the fast path's arithmetic, that of :func:`kestova_tools.indicators`; what
        every kind of row (group) and every row measures, the antenatal clinic bias
        applied; the incidence the model reports; the estimates of
        :data:`kestova_tools.schema.ESTIMATES`. None for values the model cannot run."""
        out: list[Summary | None] = []
        for theta in thetas:
            outputs = self.run(theta, "all")
            if outputs is None:
                out.append(None)
                continue
            curve, rest = self.parts(theta)
            arrays = self.projection.indicators(outputs, "all")
            estimates = stack_estimates(estimate_arrays(outputs, np.arange(self.years.size), arrays))
            curves = self.observations.expected_groups(outputs, rest)
            out.append(Summary(stack_indicators(arrays), curves, curves[self.row_group, self.row_step],
                               np.asarray(self.model.incidence(curve, outputs), dtype=np.float64), estimates))
        return out
