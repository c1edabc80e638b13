"""Kinds of observation row: what a row of each kind measures, how the model predicts it
from the outputs of a run, and the log-likelihood of the measurements.

A kind is a subclass of :class:`Observation`, named by the ``source`` column of its
rows (:data:`OBSERVATIONS`). It is built on its rows of a checked table
(:func:`~kestova_tools.calibration.read_data`) and the position of each row's year among
the saved steps of the outputs it will be given. It predicts the model's value of each
distinct kind of row it holds (a *group*: source, sex and ages) in every saved step,
and of each row in its own year; it may have parameters of its own, sampled beside the
incidence model's, with their prior (the antenatal clinic bias).

``survey`` (:class:`SurveyPrevalence`): household survey prevalence of one sex or both
and any band of single ages 0-80 (80 the open group 80+): all ages, 15-49, 15-24,
50+, 0-14, ... The people living with HIV of the band are those of the stage arrays,
children (untreated and on treatment, ages 0-4 and 5-14) and adults (untreated and on
treatment, ages 15-80); the band's population is the living one, its HIV-negative
people and its people living with HIV. (The population array of a run keeps the
children who died of HIV, and the adults they would have become; it is never the
denominator.)

``anc`` (:class:`AntenatalPrevalence`): prevalence among pregnant women attending
antenatal clinics, rows of women. The model compares them with the births to women
living with HIV over all births of the year, whatever ages the row names, shifted on
the logit scale by the bias ``anc_bias`` of clinic attenders against the women giving
birth (prior normal(0, 1)).

Both are prevalences. A row whose uncertainty is that of a binomial sample of its
``n`` people and nothing more (its standard error the binomial one of ``n``, as
:func:`~kestova_tools.calibration.read_data` fills in where a row gives only ``n``, and
no non-sampling error) is a count: its p_i n_i positives among n_i people have the
binomial density

    log C(n_i, k_i) + k_i log mu_i + (n_i - k_i) log(1 - mu_i),   k_i = p_i n_i,

mu_i = expit(logit(m_i) + shift) what the row measures, m_i the model's value and shift
the kind's (0 for surveys, the bias for clinics); C and the factorials are those of the
gamma function, so a design-adjusted ``n`` and a count that is not whole are taken as
they are. Every other row is compared on the logit scale: a row's prevalence p_i with
standard error s_i has

    logit(p_i) ~ normal(logit(m_i) + shift, sqrt(v_i + sigma_i^2)),

v_i = (s_i / (p_i (1 - p_i)))^2 the delta-method sampling variance of the logit and
sigma_i the row's non-sampling error on the logit scale (column ``nonsampling_sd`` of
the checked table; where a table lacks it, the kind's default).

Why counts are counts. The logit-normal approximation takes the logit's variance from
the observed prevalence, which is a poor measure of it where a row holds few positives:
a survey band of 600 people at 1 % prevalence holds about 6, and one that by chance
holds 0 or 1 is "measured" with a logit standard deviation of 1-1.4 around a
prevalence of 0.1-0.2 %, which then weighs a model prevalence of 3 % at a log density
only 3-4 below its best where the binomial puts it 14-18 below (1 positive in 600 is
all but impossible at 3 %); a row that by chance holds 8 of 900 rules out a
prevalence of 0.1 % about twice as strongly as the counts do. With the counts' own density
a small epidemic's rows are weighed as the surveys measured them.

Non-sampling error of antenatal clinic rows. A clinic's prevalence differs from the
year's pregnant women by more than its sampling error: the clinics are not a random
sample of the country's, attenders change from year to year, and tests and records
vary. Eaton and Bao (AIDS 2017; 31 Suppl 1: S61-S68, on antenatal sentinel
surveillance in the estimation of HIV trends) found that 95 % intervals from sampling
error alone covered about 69 % of held-out clinic observations, and that a variance
term added to each observation restored the coverage. Here that term is fixed, not
sampled: sigma = :data:`ANC_NONSAMPLING_SD` = 0.2 on the logit scale. Its size is this
toolkit's choice, not a published estimate: a non-sampling spread about as large as
the sampling error of a clinic row of a few hundred women (300 women at 15 % have a
logit standard error of 1 / sqrt(300 x 0.15 x 0.85) = 0.16), so that the two together
widen a typical row's interval by about 1.6 times. A fixed term keeps the
posterior's dimensions and its geometry; a caller who knows better for a country gives
the column ``nonsampling_sd`` (per row, 0 for none) in the table. Survey rows have no
non-sampling term by default (0), their ``se`` being the design-based standard error.

Edges: a band with no living population, a prediction of 0, 1, below 0 or missing (a
run whose stocks went wrong) give a log density of -inf (or NaN, taken as -inf in the
sum) without a floating-point warning.

:class:`Observations` holds the kinds of one table: the model's value of every row and
group, the parameters of the kinds, and the log-likelihood, the sum of every row's log
density in the table's order.
"""

from __future__ import annotations

import math
from abc import ABC, abstractmethod
from collections.abc import Mapping
from functools import cached_property
from typing import Any, ClassVar

import numpy as np
import pandas as pd  # type: ignore[import-untyped]

from ..data.indicators import living_by_age, plhiv_by_age
from ..errors import DataError
from ..schema import ADULTS, ALL_AGES, AgeBand
from .predictive import logit_normal_above, mean_over_draws

__all__ = ["Observation", "PrevalenceObservation", "SurveyPrevalence", "AntenatalPrevalence",
           "Observations", "OBSERVATIONS", "SEXES", "GROUP_COLUMNS", "BIAS_PRIOR_SD", "ANC_NONSAMPLING_SD", "logit", "expit"]

SEXES = ("male", "female", "both")  # index in the model's sex order, then both sexes
GROUP_COLUMNS = ("source", "sex", "age_min", "age_max")  # what makes rows of one kind alike
BIAS_PRIOR_SD = 1.0
ANC_NONSAMPLING_SD = 0.2  # the non-sampling error of a clinic row on the logit scale (see above)
_HALF_LOG_2PI = 0.5 * math.log(2.0 * math.pi)
IMPOSSIBLE = 1e-9  # a model prevalence this far below 0 or above 1 is no rounding: the point is ruled out


def logit(p: Any) -> Any:
    """log(p / (1 - p)): -inf at 0 and +inf at 1, NaN where p is, without a warning; a
    model value below 0 (or above 1), as a rounding of a run with almost no infections
    gives, is taken as 0 (or 1)."""
    p = np.clip(np.asarray(p, dtype=np.float64), 0.0, 1.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.log(p) - np.log1p(-p)


def expit(x: Any) -> Any:
    return 0.5 * (1.0 + np.tanh(0.5 * np.asarray(x, dtype=np.float64)))


def _first_seen(frame: pd.DataFrame) -> tuple[pd.DataFrame, np.ndarray]:
    """The distinct groups of ``frame``'s rows in the order they first appear, and the
    group of every row."""
    keys = list(GROUP_COLUMNS)
    groups = frame[keys].drop_duplicates().reset_index(drop=True)
    lookup = {tuple(g): k for k, g in enumerate(groups.itertuples(index=False))}
    row_group = np.array([lookup[tuple(r)] for r in frame[keys].itertuples(index=False)], dtype=np.intp)
    return groups, row_group


class Observation(ABC):
    """One kind of observation row: the rows of a table whose ``source`` is
    :attr:`source`, with the position of each row's year among the saved steps of the
    outputs it is given (``steps``)."""

    source: ClassVar[str] = ""
    ages: ClassVar[AgeBand] = ALL_AGES  # the single ages a row may name
    parameters: ClassVar[tuple[str, ...]] = ()  # the kind's own parameters, sampled with the fit

    def __init__(self, rows: pd.DataFrame, steps: np.ndarray | None = None) -> None:
        self.rows = rows.reset_index(drop=True)
        self.steps = np.zeros(len(self.rows), dtype=np.intp) if steps is None else np.asarray(steps, dtype=np.intp)
        if self.steps.shape != (len(self.rows),):
            raise ValueError(f"expected one saved step per row ({len(self.rows)}), got shape {self.steps.shape}")
        self.groups, self.row_group = _first_seen(self.rows)

    @classmethod
    def refuse_sex(cls, sex: str) -> str | None:
        """Why a row of this kind cannot be of ``sex`` (one of :data:`SEXES`); None when it can."""
        return None

    @classmethod
    @abstractmethod
    def label(cls, sex: str, age_min: int, age_max: int) -> str:
        """What a group of this kind measures, for a figure's panel."""

    @abstractmethod
    def predict(self, outputs: Mapping[str, np.ndarray]) -> np.ndarray:
        """The model's value of every group in every saved step of ``outputs`` (the
        raw arrays of a run, saved steps on the last axis): (group, step)."""

    def predicted(self, outputs: Mapping[str, np.ndarray]) -> np.ndarray:
        """The model's value of every row in its own saved step: (row,)."""
        return np.asarray(self.predict(outputs)[self.row_group, self.steps])

    def expected(self, values: np.ndarray, params: np.ndarray) -> np.ndarray:
        """What rows measure where the model's value is ``values`` (any shape), with
        the kind's parameters ``params``: the values themselves, unless the kind
        measures them with a bias."""
        return values

    @abstractmethod
    def log_densities(self, predicted: np.ndarray, params: np.ndarray) -> np.ndarray:
        """The log density of every row's measurement where the model's values are
        ``predicted`` (one per row), the kind's parameters ``params``."""

    @abstractmethod
    def measured_log_densities(self, measured: np.ndarray) -> np.ndarray:
        """The log density of every row's measurement where what it measures (the
        kind's parameters applied) is ``measured`` (draws first, rows on the last axis)."""

    @abstractmethod
    def above(self, measured: np.ndarray) -> np.ndarray:
        """The chance that a replicated measurement of every row lies above the one
        observed where what it measures is ``measured`` (draws first, rows last)."""

    def log_likelihood(self, predicted: np.ndarray, params: np.ndarray) -> float:
        """The log-likelihood of the kind's rows (-inf where it is not finite)."""
        with np.errstate(invalid="ignore"):
            total = float(np.sum(self.log_densities(predicted, params)))
        return total if math.isfinite(total) else -math.inf

    def log_prior(self, params: np.ndarray) -> float:
        """Log prior density of the kind's parameters (up to a constant)."""
        return 0.0

    def initial(self) -> np.ndarray:
        return np.zeros(len(self.parameters))

    def spread(self) -> np.ndarray:
        return np.ones(len(self.parameters))


class PrevalenceObservation(Observation):
    """Rows measuring a prevalence (``prevalence_used`` with its standard error ``se``),
    compared with the model's on the logit scale, shifted by :meth:`shift`, with the
    sampling error of each row and its non-sampling error (``nonsampling_sd``, the
    kind's :attr:`nonsampling_sd` where the rows do not give it)."""

    nonsampling_sd: ClassVar[float] = 0.0

    @cached_property
    def _measured(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The logit of every row's prevalence, its standard deviation on the logit
        scale (sampling and non-sampling error), and the normal density's log
        normalising term."""
        used = self.rows["prevalence_used"].to_numpy(dtype=np.float64)
        z_obs = logit(used)
        sampling = self.rows["se"].to_numpy(dtype=np.float64) / (used * (1.0 - used))
        s_obs = np.hypot(sampling, self._other)
        return z_obs, s_obs, -np.log(s_obs) - _HALF_LOG_2PI

    @cached_property
    def _other(self) -> np.ndarray:
        """Every row's non-sampling error on the logit scale."""
        other = np.full(len(self.rows), self.nonsampling_sd)
        if "nonsampling_sd" in self.rows:
            given = self.rows["nonsampling_sd"].to_numpy(dtype=np.float64)
            other = np.where(np.isnan(given), other, given)
        return other

    @cached_property
    def counts(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """(whether each row is a count, its positives k, its people n, log C(n, k)):
        a row is a count where its standard error is the binomial one of its ``n``
        (to one part in a million) and it has no non-sampling error (module notes);
        k, n and the term are 0 for the other rows."""
        if "n" not in self.rows:
            none = np.zeros(len(self.rows))
            return none.astype(bool), none, none, none
        from scipy.special import gammaln  # type: ignore[import-untyped]

        n = self.rows["n"].to_numpy(dtype=np.float64)
        used = self.rows["prevalence_used"].to_numpy(dtype=np.float64)
        se = self.rows["se"].to_numpy(dtype=np.float64)
        with np.errstate(invalid="ignore", divide="ignore"):
            binomial_se = np.sqrt(used * (1.0 - used) / n)
            mask = (n > 0) & (np.abs(se - binomial_se) <= 1e-6 * binomial_se) & (self._other == 0.0)
        n = np.where(mask, n, 0.0)
        k = np.clip(np.where(mask, self.rows["prevalence"].to_numpy(dtype=np.float64) * n, 0.0), 0.0, n)
        return mask, k, n, np.asarray(gammaln(n + 1.0) - gammaln(k + 1.0) - gammaln(n - k + 1.0))

    @cached_property
    def _binomial(self) -> tuple[bool, np.ndarray]:
        """(whether any row is a count, n - k of every row): what every evaluation of
        the counts' densities needs of :attr:`counts`, worked out once."""
        mask, k, n, _ = self.counts
        return bool(mask.any()), n - k

    def shift(self, params: np.ndarray) -> float | None:
        """The kind's shift of the model's logit prevalence (None: none)."""
        return None

    def expected(self, values: np.ndarray, params: np.ndarray) -> np.ndarray:
        shift = self.shift(params)
        return values if shift is None else np.asarray(expit(logit(values) + shift))

    def _densities(self, z: np.ndarray, measured: np.ndarray | None) -> np.ndarray:
        """The rows' log densities where what they measure is ``measured`` (rows on
        the last axis; None, not needed, where no row is a count), ``z`` its logit."""
        z_obs, s_obs, log_norm = self._measured
        with np.errstate(invalid="ignore", over="ignore"):
            r = (z_obs - z) / s_obs
            out = np.asarray(log_norm - 0.5 * r * r)
        any_count, n_minus_k = self._binomial
        if any_count:
            from scipy.special import xlog1py, xlogy

            if measured is None:  # pragma: no cover - the callers give it where a row is a count
                raise ValueError("the counts' densities need what the rows measure")
            mask, k, _, log_choose = self.counts
            mu = np.clip(measured, 0.0, 1.0)  # beyond: ruled out by the caller; NaN stays NaN
            with np.errstate(invalid="ignore", divide="ignore"):
                binomial = log_choose + xlogy(k, mu) + xlog1py(n_minus_k, -mu)
            out = np.where(mask, binomial, out)
        return out

    def log_densities(self, predicted: np.ndarray, params: np.ndarray) -> np.ndarray:
        z = logit(predicted)
        shift = self.shift(params)
        if shift is None:
            return self._densities(z, np.asarray(predicted, dtype=np.float64))
        z = z + shift
        return self._densities(z, np.asarray(expit(z)) if self._binomial[0] else None)

    def measured_log_densities(self, measured: np.ndarray) -> np.ndarray:
        """The log density of every row's measurement where what it measures (its
        bias applied) is ``measured`` (draws first, rows on the last axis)."""
        measured = np.asarray(measured, dtype=np.float64)
        return self._densities(logit(measured), measured)

    def above(self, measured: np.ndarray) -> np.ndarray:
        """The chance that a replicated measurement of every row lies above the one
        observed, where what it measures (its bias applied) is ``measured`` (draws
        first, rows on the last axis; NaN where it is): Phi((logit mu - z_obs) / s)
        on the logit scale, and for a count the mid-p P(K > k) + P(K = k) / 2 of
        K ~ binomial(n, mu) (with the incomplete beta function, P(K > k) =
        I_mu(k + 1, n - k), 0 where k = n)."""
        from scipy.special import betainc

        z_obs, s_obs, _ = self._measured
        mu = np.clip(np.asarray(measured, dtype=np.float64), 1e-15, 1.0 - 1e-15)
        out = logit_normal_above(mu, z_obs, s_obs)
        mask, k, n, _ = self.counts
        if mask.any():
            with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
                tail = np.where(n - k > 0, betainc(k + 1.0, np.maximum(n - k, 1e-300), mu), 0.0)
                at = np.exp(self._densities(logit(mu), mu))
            out = np.where(mask, tail + 0.5 * at, out)
        return np.where(np.isnan(measured), np.nan, out)


def _cumulated(by_age_sex: np.ndarray) -> np.ndarray:
    """(age, sex, step) -> (age + 1, male/female/both, step), cumulated over age from a
    leading zero, so that the ages at positions [lo, hi) sum to c[hi] - c[lo]."""
    n_age, _, n_steps = by_age_sex.shape
    out = np.zeros((n_age + 1, 3, n_steps))
    np.cumsum(by_age_sex, axis=0, out=out[1:, :2])
    np.add(out[:, 0], out[:, 1], out=out[:, 2])
    return out


class SurveyPrevalence(PrevalenceObservation):
    """Household survey prevalence of a sex (or both) and a band of single ages 0-80:
    people living with HIV over the living population of the band."""

    source = "survey"
    ages = ALL_AGES

    def __init__(self, rows: pd.DataFrame, steps: np.ndarray | None = None) -> None:
        super().__init__(rows, steps)
        g = self.groups
        self._sex = np.array([SEXES.index(s) for s in g["sex"]], dtype=np.intp)
        self._lo = g["age_min"].to_numpy(dtype=np.intp) - self.ages.first
        self._hi = g["age_max"].to_numpy(dtype=np.intp) - self.ages.first + 1
        # every row's band, sex and saved step, for its value alone (:meth:`predicted`)
        self._rows = (self._lo[self.row_group], self._hi[self.row_group], self._sex[self.row_group], self.steps)

    @classmethod
    def label(cls, sex: str, age_min: int, age_max: int) -> str:
        band = AgeBand(age_min, age_max)
        if band == ALL_AGES:
            return {"both": "all ages", "male": "males, all ages", "female": "females, all ages"}[sex]
        if age_min >= ADULTS.first:
            who = {"both": "adults", "male": "men", "female": "women"}[sex]
        elif age_max < ADULTS.first:
            who = {"both": "children", "male": "boys", "female": "girls"}[sex]
        else:
            who = {"both": "people", "male": "males", "female": "females"}[sex]
        return f"{who} {band.label}"

    @staticmethod
    def _cumulated_both(outputs: Mapping[str, np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
        """People living with HIV and the living population, :func:`_cumulated`."""
        plhiv = plhiv_by_age(outputs)
        return _cumulated(plhiv), _cumulated(living_by_age(outputs, plhiv))

    def predict(self, outputs: Mapping[str, np.ndarray]) -> np.ndarray:
        # Sums over bands of ages as differences of sums cumulated over age: one pass
        # over the ages, whatever the number of bands.
        c_hiv, c_pop = self._cumulated_both(outputs)
        lo, hi, x = self._lo, self._hi, self._sex
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.asarray((c_hiv[hi, x] - c_hiv[lo, x]) / (c_pop[hi, x] - c_pop[lo, x]))

    def predicted(self, outputs: Mapping[str, np.ndarray]) -> np.ndarray:
        # the same arithmetic as predict's, of each row's group in its own step only
        c_hiv, c_pop = self._cumulated_both(outputs)
        lo, hi, x, step = self._rows
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.asarray((c_hiv[hi, x, step] - c_hiv[lo, x, step]) / (c_pop[hi, x, step] - c_pop[lo, x, step]))


class AntenatalPrevalence(PrevalenceObservation):
    """Prevalence among pregnant women at antenatal clinics, with the clinics' bias."""

    source = "anc"
    ages = ADULTS
    parameters = ("anc_bias",)
    nonsampling_sd = ANC_NONSAMPLING_SD

    @classmethod
    def refuse_sex(cls, sex: str) -> str | None:
        return None if sex == "female" else "antenatal clinic rows are women ('female')"

    @classmethod
    def label(cls, sex: str, age_min: int, age_max: int) -> str:
        return "antenatal clinics (women giving birth)"

    @staticmethod
    def _share(outputs: Mapping[str, np.ndarray]) -> np.ndarray:
        """Births to women living with HIV over all births, every saved step."""
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.asarray(outputs["hiv_births"] / outputs["births"])

    def predict(self, outputs: Mapping[str, np.ndarray]) -> np.ndarray:
        return np.repeat(self._share(outputs)[None, :], len(self.groups), axis=0)

    def predicted(self, outputs: Mapping[str, np.ndarray]) -> np.ndarray:
        return np.asarray(self._share(outputs)[self.steps])

    def shift(self, params: np.ndarray) -> float:
        return float(params[0])

    def log_prior(self, params: np.ndarray) -> float:
        return float(-0.5 * (float(params[0]) / BIAS_PRIOR_SD) ** 2)

    def initial(self) -> np.ndarray:
        return np.array([0.0])

    def spread(self) -> np.ndarray:
        return np.array([BIAS_PRIOR_SD])


# the kinds of row by their ``source``; a fit's parameters follow the incidence
# model's in this order of the kinds its data hold
OBSERVATIONS: dict[str, type[Observation]] = {
    kind.source: kind for kind in (SurveyPrevalence, AntenatalPrevalence)
}


class Observations:
    """The rows of a checked table as their kinds (:data:`OBSERVATIONS`), each with
    the position of its year among the saved steps of the outputs given (``steps``).

    ``groups``: the distinct groups of rows (:data:`GROUP_COLUMNS`) in the order they
    first appear in the table; ``row_group``: the group of every row."""

    def __init__(self, frame: pd.DataFrame, steps: np.ndarray | None = None) -> None:
        frame = frame.reset_index(drop=True)
        if "source" not in frame:
            frame = frame.assign(source="survey")
        self.n_rows = len(frame)
        steps = np.zeros(self.n_rows, dtype=np.intp) if steps is None else np.asarray(steps, dtype=np.intp)
        self.groups, self.row_group = _first_seen(frame)
        unknown = sorted(set(frame["source"]) - set(OBSERVATIONS))
        if unknown:
            raise DataError(f"unknown kind of observation {unknown[0]!r}; expected one of {', '.join(OBSERVATIONS)}")
        source = frame["source"].to_numpy()
        group_source = self.groups["source"].to_numpy()
        # (kind, its rows in the table, its groups among the table's groups)
        self.kinds: list[tuple[Observation, np.ndarray, np.ndarray]] = []
        offset = 0
        self._slices: list[slice] = []
        for name, cls in OBSERVATIONS.items():
            index = np.flatnonzero(source == name)
            if index.size == 0:
                continue
            kind = cls(frame.iloc[index], steps[index])
            self.kinds.append((kind, index, np.flatnonzero(group_source == name)))
            self._slices.append(slice(offset, offset + len(kind.parameters)))
            offset += len(kind.parameters)

    @property
    def names(self) -> tuple[str, ...]:
        """The kinds' parameters, in the order of :meth:`params`."""
        return tuple(p for kind, _, _ in self.kinds for p in kind.parameters)

    def params(self, theta: np.ndarray) -> list[np.ndarray]:
        """Each kind's parameters out of the vector of all of them (``names``)."""
        return [theta[s] for s in self._slices]

    def predicted(self, outputs: Mapping[str, np.ndarray]) -> np.ndarray:
        """The model's value of every row in its own saved step, before any bias."""
        out = np.full(self.n_rows, np.nan)
        for kind, index, _ in self.kinds:
            out[index] = kind.predicted(outputs)
        return out

    def expected_groups(self, outputs: Mapping[str, np.ndarray], theta: np.ndarray) -> np.ndarray:
        """What every group measures in every saved step (group, step), the kinds'
        parameters (``theta`` of :attr:`names`) applied."""
        steps = next(iter(outputs.values())).shape[-1]
        out = np.full((len(self.groups), steps), np.nan)
        for (kind, _, groups), params in zip(self.kinds, self.params(theta)):
            out[groups] = kind.expected(kind.predict(outputs), params)
        return out

    def log_prior(self, theta: np.ndarray) -> float | None:
        """Log prior of the kinds' parameters; None when no kind has any."""
        lp: float | None = None
        for (kind, _, _), params in zip(self.kinds, self.params(theta)):
            if kind.parameters:
                lp = kind.log_prior(params) if lp is None else lp + kind.log_prior(params)
        return lp

    def measurement(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Every row's measurement on the logit scale of the likelihood, in the table's
        order: (the logit of the prevalence measured, its standard deviation, sampling
        and non-sampling error together, the log normalising term of its density). A
        row measuring ``m`` (its bias applied) that is not a count (each kind's
        ``counts``) then has the log density ``log_norm - 0.5 ((z_obs - logit(m)) /
        s_obs)^2``; every row has :meth:`measured_log_densities`."""
        z_obs, s_obs, log_norm = (np.full(self.n_rows, np.nan) for _ in range(3))
        for kind, index, _ in self.kinds:
            if not isinstance(kind, PrevalenceObservation):  # pragma: no cover - every kind is one
                raise TypeError(f"{type(kind).__name__} rows are not measured on the logit scale")
            z_obs[index], s_obs[index], log_norm[index] = kind._measured
        return z_obs, s_obs, log_norm

    def _by_kind(self, method: str, measured: np.ndarray) -> np.ndarray:
        measured = np.asarray(measured, dtype=np.float64)
        out = np.full(measured.shape, np.nan)
        for kind, index, _ in self.kinds:
            out[..., index] = getattr(kind, method)(measured[..., index])
        return out

    def measured_log_densities(self, measured: np.ndarray) -> np.ndarray:
        """The log density of every row's measurement where what the rows measure,
        biases applied, is ``measured`` (draws first, rows on the last axis, in the
        table's order): the likelihood's terms, draw by draw (-inf where a draw has
        no value: a run the model could not make)."""
        with np.errstate(invalid="ignore"):
            out = self._by_kind("measured_log_densities", measured)
        return np.where(np.isfinite(out), out, -np.inf)

    def predictive_p(self, measured: np.ndarray) -> np.ndarray:
        """Every row's predictive p-value: the mean over the draws ``measured`` (draw,
        row; what the rows measure, biases applied; a missing draw left out) of the
        chance that a replicated measurement lies above the observed one (each kind's
        ``above``); NaN for a row no draw has."""
        return mean_over_draws(self._by_kind("above", measured))

    def log_densities(self, predicted: np.ndarray, theta: np.ndarray) -> np.ndarray:
        """The log density of every row's measurement where the model's values are
        ``predicted`` (one per row, before any bias), in the table's order."""
        terms = np.empty(self.n_rows)
        for (kind, index, _), params in zip(self.kinds, self.params(theta)):
            terms[index] = kind.log_densities(predicted[index], params)
        return terms

    def log_likelihood(self, predicted: np.ndarray, theta: np.ndarray) -> float:
        """The log-likelihood of every row where the model's values are ``predicted``
        (one per row, before any bias): the sum of the rows' log densities in the
        table's order, whatever kinds they are of (-inf where it is not finite, and
        where a model value lies more than :data:`IMPOSSIBLE` outside [0, 1]: the
        projection has left what it can represent, and its logit is no measure of it)."""
        with np.errstate(invalid="ignore"):
            if np.any((predicted < -IMPOSSIBLE) | (predicted > 1.0 + IMPOSSIBLE)):
                return -math.inf  # a projection outside what a prevalence can be: no likelihood
        terms = self.log_densities(predicted, theta)
        with np.errstate(invalid="ignore"):
            total = float(np.sum(terms))
        return total if math.isfinite(total) else -math.inf

    def initial(self) -> np.ndarray:
        return np.concatenate([kind.initial() for kind, _, _ in self.kinds] or [np.zeros(0)])

    def spread(self) -> np.ndarray:
        return np.concatenate([kind.spread() for kind, _, _ in self.kinds] or [np.zeros(0)])
