"""The posterior of an incidence curve given prevalence observations.

Likelihood. Each observation i (prevalence p_i with standard error s_i) is compared on
the logit scale: logit(p_i) ~ normal(logit(m_i) + b [i is an antenatal clinic row],
s_i / (p_i (1 - p_i))), the delta-method standard error of the logit. m_i is the
model's prevalence of the row's year, sex and ages: adults living with HIV (untreated
and on treatment, from the adult stage arrays) over the population of those single
ages; for an antenatal clinic row, the births to women living with HIV over all
births of the year. b, the bias of antenatal clinic prevalence against the women
giving birth, is estimated (prior normal(0, 1) on the logit scale) when the data hold
antenatal clinic rows.

One evaluation writes the curve into a :class:`~kestova_tools.model.projection.Projection` in
place, runs it saving only the years of the data, and computes the model prevalence
of every row from the raw arrays with a few NumPy reductions.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pandas as pd  # type: ignore[import-untyped]
import xarray as xr

from ..compute.executor import ModelInputs
from ..data.parameters import model_arrays, validate_parameters
from ..errors import ParameterError
from ..model.projection import Projection
from .data import SEXES
from .incidence import IncidenceModel

__all__ = ["Posterior", "BIAS_PRIOR_SD", "logit", "expit"]

BIAS_PRIOR_SD = 1.0
ADULT_FIRST_AGE = 15
_HALF_LOG_2PI = 0.5 * math.log(2.0 * math.pi)


def logit(p: Any) -> Any:
    p = np.asarray(p, dtype=np.float64)
    with np.errstate(divide="ignore"):
        return np.log(p) - np.log1p(-p)


def expit(x: Any) -> Any:
    return 0.5 * (1.0 + np.tanh(0.5 * np.asarray(x, dtype=np.float64)))


class _Rows:
    """Index arrays picking each row's numerator and denominator from the cumulated
    adult arrays: age slices [lo, hi) of the adult ages, sex 0, 1 or 2 (both)."""

    def __init__(self, frame: pd.DataFrame, steps: np.ndarray) -> None:
        self.steps = np.asarray(steps, dtype=np.intp)
        self.sex = np.array([SEXES.index(s) for s in frame["sex"]], dtype=np.intp)
        self.lo = frame["age_min"].to_numpy(dtype=np.intp) - ADULT_FIRST_AGE
        self.hi = frame["age_max"].to_numpy(dtype=np.intp) - ADULT_FIRST_AGE + 1
        self.anc = (frame["source"] == "anc").to_numpy()


def _cumulated(by_age_sex: np.ndarray) -> np.ndarray:
    """(adult age, sex, step) -> (adult age + 1, male/female/both, step), cumulated over
    age from a leading zero, so that ages [lo, hi) sum to c[hi] - c[lo]."""
    n_age, _, n_steps = by_age_sex.shape
    out = np.zeros((n_age + 1, 3, n_steps))
    np.cumsum(by_age_sex, axis=0, out=out[1:, :2])
    np.add(out[:, 0], out[:, 1], out=out[:, 2])
    return out


def prevalence_by_step(outputs: dict[str, np.ndarray], rows: _Rows) -> np.ndarray:
    """The model prevalence of every row in every saved step of a run: (row, step)."""
    plhiv = outputs["h_hiv_adult"].sum(axis=0) + outputs["h_art_adult"].sum(axis=(0, 1))
    c_hiv, c_pop = _cumulated(plhiv), _cumulated(outputs["p_total_pop"][ADULT_FIRST_AGE:])
    x = rows.sex
    with np.errstate(divide="ignore", invalid="ignore"):
        prev = (c_hiv[rows.hi, x] - c_hiv[rows.lo, x]) / (c_pop[rows.hi, x] - c_pop[rows.lo, x])
        if rows.anc.any():
            prev[rows.anc] = outputs["hiv_births"] / outputs["births"]
    return np.asarray(prev)


def model_prevalence(outputs: dict[str, np.ndarray], rows: _Rows) -> np.ndarray:
    """The model prevalence of every row from the raw arrays of a run (saved steps on
    the last axis; ``rows.steps`` index those saved steps)."""
    plhiv = outputs["h_hiv_adult"].sum(axis=0) + outputs["h_art_adult"].sum(axis=(0, 1))
    population = outputs["p_total_pop"][ADULT_FIRST_AGE:]
    c_hiv, c_pop = _cumulated(plhiv), _cumulated(population)
    s, x = rows.steps, rows.sex
    with np.errstate(divide="ignore", invalid="ignore"):
        prev = (c_hiv[rows.hi, x, s] - c_hiv[rows.lo, x, s]) / (c_pop[rows.hi, x, s] - c_pop[rows.lo, x, s])
        if rows.anc.any():
            births = outputs["births"]
            prev[rows.anc] = outputs["hiv_births"][s[rows.anc]] / births[s[rows.anc]]
    return np.asarray(prev)


class Posterior:
    """Log posterior of an incidence model's parameters (and the antenatal clinic bias,
    when the data have antenatal clinic rows) given checked observations.

    Calling it with a parameter vector returns the log posterior (-inf where the prior
    or the model rules the point out). Picklable: the parameter set travels as its
    :class:`~kestova_tools.compute.executor.ModelInputs`, and the projection is built
    where the object is unpickled, on first use.
    """

    def __init__(self, parameters: xr.Dataset, data: pd.DataFrame, model: IncidenceModel) -> None:
        validate_parameters(parameters)
        self.parameters = parameters
        self.data = data.reset_index(drop=True)
        self.model = model
        self.years = np.asarray(parameters["year"].values, dtype=np.int64)
        if model.years.size != self.years.size or np.any(model.years != self.years):
            raise ValueError("the incidence model's years are not the parameter set's years")
        self.save_years = np.unique(self.data["year"].to_numpy(dtype=np.int64))
        steps = np.searchsorted(self.save_years, self.data["year"].to_numpy(dtype=np.int64))
        self.rows = _Rows(self.data, steps)
        self.has_bias = bool(self.rows.anc.any())
        used = self.data["prevalence_used"].to_numpy(dtype=np.float64)
        self.z_obs = logit(used)
        self.s_obs = self.data["se"].to_numpy(dtype=np.float64) / (used * (1.0 - used))
        self._log_norm = -np.log(self.s_obs) - _HALF_LOG_2PI
        self._save = [int(y) for y in self.save_years]
        # the distinct kinds of row (source, sex, ages), for prevalence over every year
        keys = ["source", "sex", "age_min", "age_max"]
        self.groups = self.data[keys].drop_duplicates().reset_index(drop=True)
        self.group_rows = _Rows(self.groups, np.zeros(len(self.groups)))
        lookup = {tuple(g): k for k, g in enumerate(self.groups.itertuples(index=False))}
        self.row_group = np.array([lookup[tuple(r)] for r in self.data[keys].itertuples(index=False)])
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
        return self.model.names + (("anc_bias",) if self.has_bias else ())

    @property
    def ndim(self) -> int:
        return len(self.names)

    @property
    def projection(self) -> Projection:
        """The projection of the parameter set in this process (built on first use)."""
        return self.inputs.built()

    def initial(self) -> np.ndarray:
        return np.concatenate([self.model.initial(), [0.0] if self.has_bias else []])

    def spread(self) -> np.ndarray:
        return np.concatenate([self.model.spread(), [BIAS_PRIOR_SD] if self.has_bias else []])

    def split(self, theta: np.ndarray) -> tuple[np.ndarray, float]:
        """(the incidence model's parameters, the antenatal clinic bias)."""
        theta = np.asarray(theta, dtype=np.float64)
        return theta[: self.model.ndim], float(theta[-1]) if self.has_bias else 0.0

    def log_prior(self, theta: np.ndarray) -> float:
        theta = np.asarray(theta, dtype=np.float64)
        if theta.shape != (self.ndim,):
            raise ValueError(f"expected {self.ndim} parameters ({', '.join(self.names)}), got shape {theta.shape}")
        curve, bias = self.split(theta)
        lp = self.model.log_prior(curve)
        if self.has_bias:
            lp += -0.5 * (bias / BIAS_PRIOR_SD) ** 2
        return float(lp)

    def log_likelihood_of(self, prevalence: np.ndarray, bias: float = 0.0) -> float:
        """Log likelihood of model prevalences ``prevalence`` (one per row, before the
        antenatal clinic bias)."""
        z = logit(prevalence) + bias * self.rows.anc
        r = (self.z_obs - z) / self.s_obs
        with np.errstate(invalid="ignore"):
            total = float(np.sum(self._log_norm - 0.5 * r * r))
        return total if math.isfinite(total) else -math.inf

    def run(self, theta: np.ndarray, save: Any) -> dict[str, np.ndarray] | None:
        """The raw arrays of a projection with the curve of ``theta`` (None if the
        curve is not a usable input)."""
        curve, _ = self.split(theta)
        with self.inputs.projection() as proj:
            try:
                proj.set("total_rate", self.model.rate(curve))
            except ParameterError:
                return None
            self.evaluations += 1
            return proj.run(save)

    def prevalence(self, theta: np.ndarray) -> np.ndarray:
        """The model prevalence of every row (before the bias) for ``theta``."""
        outputs = self.run(theta, self._save)
        if outputs is None:
            return np.full(len(self.data), np.nan)
        return model_prevalence(outputs, self.rows)

    def log_likelihood(self, theta: np.ndarray) -> float:
        return self.log_likelihood_of(self.prevalence(theta), self.split(theta)[1])

    def __call__(self, theta: np.ndarray) -> float:
        lp = self.log_prior(theta)
        if not math.isfinite(lp):
            return -math.inf
        ll = self.log_likelihood(theta)
        return lp + ll if math.isfinite(ll) else -math.inf

    def log_posterior_many(self, positions: np.ndarray) -> np.ndarray:
        """The log posterior of every row of ``positions``, in order."""
        return np.array([self(p) for p in np.atleast_2d(positions)], dtype=np.float64)

    def summaries(self, thetas: list[np.ndarray]) -> list[tuple[np.ndarray, np.ndarray, np.ndarray] | None]:
        """What a fit keeps of each posterior draw in ``thetas``, from a run saving every
        year: the indicators of :data:`kestova_tools.INDICATORS` (indicator, year), by
        the fast path's arithmetic, that of :func:`kestova_tools.indicators`; the
        prevalence of every kind of row (group, year) and of every row, the antenatal
        clinic bias applied. None for a curve that is not a usable input."""
        from ..schema import INDICATORS

        out: list[tuple[np.ndarray, np.ndarray, np.ndarray] | None] = []
        for theta in thetas:
            outputs = self.run(theta, "all")
            if outputs is None:
                out.append(None)
                continue
            ind = self.projection.indicators(outputs, "all")
            values = np.stack([np.asarray(ind[name], dtype=np.float64) for name in INDICATORS])
            curves = prevalence_by_step(outputs, self.group_rows)
            if self.has_bias:
                anc = self.group_rows.anc
                curves[anc] = expit(logit(curves[anc]) + self.split(theta)[1])
            out.append((values, curves, curves[self.row_group, self.row_step]))
        return out
