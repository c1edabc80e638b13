"""Fitting adult incidence to prevalence observations: :func:`fit`, :class:`Fit`,
:func:`load_fit`.

    import kestova_tools as kt
    f = kt.fit(kt.default_scenario(), "survey-prevalence.csv", model="logistic", draws=1000, seed=0)
    f.indicators["plhiv"].sel(quantile=0.5)      # median people living with HIV by year
    f.estimates()                                 # the published estimates: median, 95 % interval
    f.incidence                                   # (draw, year) fitted total_rate
    f.data                                        # the observations beside the fit
    f.save("fit.nc"); f.plot("fit.png")

Only what the incidence model acts on is fitted (``total_rate`` for the curve models),
with the age and sex pattern of incidence (``relative_risk_age``, ``relative_risk_sex``:
:mod:`.pattern`) where the data carry it or ``pattern="fit"`` asks; every other input (treatment and prevention targets, demography, natural history) stays
as the parameter set gives it.
"""

from __future__ import annotations

import json
import math
import os
import time
import warnings
from contextlib import ExitStack
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd  # type: ignore[import-untyped]
import xarray as xr

from ..compute.progress import Progress
from ..data.files import file_attrs, kestova_version
from ..data.indicators import unstack_indicators
from ..data.netcdf import dataset_group, save_datasets
from ..data.parameters import NETCDF_ENGINE, validate_parameters
from ..errors import (
    ArgumentError,
    DisagreementWarning,
    FitError,
    ParameterError,
    count_argument,
)
from ..schema import ESTIMATES, indicator_attrs
from .data import data_dataset, data_frame, data_interval, read_data
from .incidence import IncidenceModel, incidence_model
from .pattern import AgeSexPattern, pattern_draws, pattern_for
from .posterior import Posterior, Summary
from .predictive import Run, strongest_run
from .sampling import (
    ESS_LIMIT,
    EXTEND_LIMIT,
    RHAT_LIMIT,
    evaluator,
    sample,
)

__all__ = ["Fit", "fit", "load_fit", "FitError", "QUANTILES", "DEFAULT_WALKERS", "DEFAULT_STEPS",
           "Agreement", "data_agreement", "disagreement", "auto_choice"]

QUANTILES = (0.025, 0.5, 0.975)
DEFAULT_WALKERS = 24
DEFAULT_STEPS = 768  # with 24 walkers: 18,432 evaluations of the posterior, growing where they fall short
DEFAULT_BURN_IN = 256  # of the default steps; steps given, their first quarter is burn-in
FIT_CONTENT = "kestova fit of adult incidence to prevalence data"
SUMMARY_BLOCK = 50  # draws summarised between two updates of the progress bar


def _quantiles(values: np.ndarray, axis: int = 0) -> np.ndarray:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-missing first-year flows
        return np.asarray(np.nanquantile(values, QUANTILES, axis=axis))


AGREEMENT_LEVEL = 0.01  # chance that a fit equal to the truth is found in disagreement, per check
PREDICTIVE_LEVEL = 0.05  # rows beyond their 95 % predictive interval: predictive p below 0.025 or above 0.975


@dataclass(frozen=True)
class Agreement:
    """How the fit lies against its observations: three checks.

    Even the true prevalence lies outside a row's 95 % interval for about one row in
    twenty (the sampling error of the survey), so "every fitted median inside every
    interval" cannot be asked of noisy data. The fit's medians agree with the data when
    no more rows have their fitted median outside their interval (``outside``) than a
    binomial count of ``rows`` trials with chance 0.05 exceeds with probability
    :data:`AGREEMENT_LEVEL` (``allowed``; 5 of 32 rows): what the sampling error alone
    explains. The same allowance holds for the rows beyond their 95 % posterior
    predictive interval (``beyond``; the fit's uncertainty and the measurement's
    errors, :mod:`~kestova_tools.calibration.predictive`). And a curve that misses a
    trend leaves runs of residuals on one side of the fit in consecutive years even
    where few rows lie outside: ``run``, the strongest run by year and sex, must be one
    that chance explains (its ``chance`` at least :data:`AGREEMENT_LEVEL`). One row far
    off is a misfit however few others are: ``extreme`` holds the rows whose two-sided
    predictive p-value is below :data:`AGREEMENT_LEVEL` over the number of rows (3.4
    standard errors among 32 rows), the chance that any row of a right fit is as far."""

    rows: int
    outside: int  # rows whose fitted median lies outside the observation's 95 % interval
    allowed: int
    apart: int  # rows whose fitted 95 % interval does not even meet the observation's
    beyond: int = 0  # rows beyond their 95 % posterior predictive interval
    run: Run | None = None  # the strongest run of same-signed residuals by year and sex
    extreme: tuple[int, ...] = ()  # rows farther off than chance explains among ``rows``, the farthest first

    @property
    def inside_share(self) -> float:
        return 1.0 - self.outside / self.rows if self.rows else 1.0

    @property
    def trend_missed(self) -> bool:
        """Whether the strongest run of residuals is more than chance explains."""
        return self.run is not None and self.run.chance < AGREEMENT_LEVEL

    @property
    def agrees(self) -> bool:
        return (self.outside <= self.allowed and self.beyond <= self.allowed and not self.trend_missed
                and not self.extreme)


def _measured_sd(data: pd.DataFrame) -> tuple[np.ndarray, np.ndarray]:
    """The observed logit of every row and its standard deviation on that scale
    (sampling and, where the table gives it, non-sampling error)."""
    p = np.clip(data["prevalence"].to_numpy(float), 1e-12, 1 - 1e-12)
    other = data["nonsampling_sd"].to_numpy(float) if "nonsampling_sd" in data else 0.0
    s = np.hypot(data["se"].to_numpy(float) / (p * (1 - p)), np.nan_to_num(other))
    return np.log(p) - np.log1p(-p), s


def data_agreement(data: pd.DataFrame) -> Agreement:
    """The :class:`Agreement` of a fit's ``data`` (the observations with their fitted
    median and 95 % interval, and from a fit their ``predictive_p`` and ``residual``,
    the observed logit less that of the fitted median over the row's standard
    deviation; without ``predictive_p`` a row lies beyond its predictive interval where
    its median lies outside its interval, without ``residual`` it is computed)."""
    from scipy.stats import binom  # type: ignore[import-untyped]

    nonsampling = np.nan_to_num(data["nonsampling_sd"].to_numpy(float)) if "nonsampling_sd" in data else 0.0
    lo, hi = data_interval(data["prevalence"].to_numpy(float), data["se"].to_numpy(float), nonsampling)
    median = data["fitted_median"].to_numpy(float)
    outside = ~((median >= lo) & (median <= hi))
    apart = (data["fitted_upper"].to_numpy(float) < lo) | (data["fitted_lower"].to_numpy(float) > hi)
    n = len(data)
    if "residual" in data:
        residual = data["residual"].to_numpy(float)
    else:
        z_obs, s = _measured_sd(data)
        m = np.clip(median, 1e-12, 1 - 1e-12)
        residual = (z_obs - (np.log(m) - np.log1p(-m))) / s
    if "predictive_p" in data:
        p = data["predictive_p"].to_numpy(float)
        beyond = int(np.sum(~((p >= PREDICTIVE_LEVEL / 2) & (p <= 1 - PREDICTIVE_LEVEL / 2))))
    else:  # the fitted median as the prediction
        from scipy.special import ndtr  # type: ignore[import-untyped]

        p = np.asarray(ndtr(-residual))
        beyond = int(outside.sum())
    two_sided = 2.0 * np.minimum(p, 1.0 - p)
    extreme = tuple(int(k) for k in np.argsort(two_sided, kind="stable")
                    if n and two_sided[k] < AGREEMENT_LEVEL / n)
    run = strongest_run(data, residual) if {"year", "sex"} <= set(data.columns) else None
    return Agreement(rows=n, outside=int(outside.sum()), apart=int(apart.sum()), beyond=beyond, run=run,
                     extreme=extreme, allowed=int(binom.ppf(1.0 - AGREEMENT_LEVEL, n, 0.05)) if n else 0)


SHOWN_ROWS = 5  # rows named in a DisagreementWarning, the farthest from their intervals first


def _looks_like_percent(data: pd.DataFrame) -> bool:
    """Prevalences that read as percentages below 1 (0.9 meaning 0.9 %): every value
    below 1, yet values above 0.5 (a share no national survey of adults has measured)
    or most of them above 0.3."""
    p = data["prevalence"].to_numpy(float)
    return bool(p.size and np.all(p < 1.0) and (np.max(p) > 0.5 or np.median(p) > 0.3))


def disagreement(data: pd.DataFrame, agreement: Agreement) -> str | None:
    """The message of a :class:`~kestova_tools.errors.DisagreementWarning` for a fit's
    ``data`` (observations with their fitted median and interval) whose agreement is
    ``agreement``; None when the fit agrees with them. It names the rows outside
    their intervals, the farthest first (year, source, sex, ages, observed and its
    95 % interval, fitted median), or those beyond their predictive intervals, and the
    rows of a run of residuals on one side of the fit that chance does not explain
    (a trend the model misses, with the advice of a more flexible model); it advises
    dividing by 100 where the data look like percentages."""
    if agreement.agrees:
        return None
    nonsampling = np.nan_to_num(data["nonsampling_sd"].to_numpy(float)) if "nonsampling_sd" in data else 0.0
    lo, hi = data_interval(data["prevalence"].to_numpy(float), data["se"].to_numpy(float), nonsampling)
    median = data["fitted_median"].to_numpy(float)

    def row(k: int) -> str:
        r = data.iloc[k]
        return (f"{int(r['year'])} {r['source']} {r['sex']} {int(r['age_min'])}-{int(r['age_max'])}: "
                f"observed {100 * r['prevalence']:.3g}% ({100 * lo[k]:.3g}-{100 * hi[k]:.3g}%), "
                f"fitted {100 * median[k]:.3g}%")

    def named(order: list[int]) -> str:
        more = f" and {len(order) - SHOWN_ROWS} more" if len(order) > SHOWN_ROWS else ""
        return "; ".join(row(k) for k in order[:SHOWN_ROWS]) + more

    parts = []
    if agreement.outside > agreement.allowed:
        z_lo, z_hi, z_m = (np.log(np.clip(v, 1e-12, 1 - 1e-12) / (1 - np.clip(v, 1e-12, 1 - 1e-12)))
                           for v in (lo, hi, median))
        distance = np.where(np.isfinite(median), np.maximum(z_lo - z_m, z_m - z_hi), np.inf)  # > 0 outside
        order = [int(k) for k in np.argsort(-distance, kind="stable") if distance[k] > 0]
        parts.append(f"{agreement.outside} of {agreement.rows} rows have their fitted prevalence outside their "
                     f"95% interval, where chance explains at most {agreement.allowed}: " + named(order))
    elif agreement.beyond > agreement.allowed:
        p = data["predictive_p"].to_numpy(float)
        far = np.abs(p - 0.5)
        order = [int(k) for k in np.argsort(-far, kind="stable") if not 0.025 <= p[k] <= 0.975]
        parts.append(f"{agreement.beyond} of {agreement.rows} rows lie beyond their 95% predictive interval, "
                     f"where chance explains at most {agreement.allowed}: " + named(order))
    if agreement.extreme and agreement.outside <= agreement.allowed and agreement.beyond <= agreement.allowed:
        n = len(agreement.extreme)
        parts.append(f"{n} of {agreement.rows} rows {'lies' if n == 1 else 'lie'} farther from the fit than "
                     f"chance explains among {agreement.rows} rows: " + named(list(agreement.extreme)))
    run = agreement.run
    if run is not None and agreement.trend_missed:
        years = (f"{run.first_year}-{run.last_year}" if run.first_year != run.last_year else str(run.first_year))
        parts.append(f"the {run.source} rows of {'both sexes' if run.sex == 'both' else run.sex + 's'} lie "
                     f"{run.side} the fit in every one of {run.years} years with data in {years} (together "
                     f"{abs(run.z):.1f} standard errors; chance {run.chance:.2g}), a trend the model misses: "
                     + named(list(run.rows)))
    text = "the fit does not match the data: " + "; and ".join(parts)
    if _looks_like_percent(data):
        text += ("; every prevalence is below 1 but many are larger than any survey has measured: if they "
                 "are percentages, divide them by 100 (prevalence is a fraction)")
    elif (run is not None and agreement.trend_missed) or agreement.extreme:
        text += ("; a more flexible incidence model may follow it (model='spline', or model='auto' to choose "
                 "by leave-one-out comparison), or check these rows")
    else:
        text += "; check these rows, or whether the parameter set's demography and programmes suit the data"
    return text


class Fit:
    """A fitted incidence curve with its posterior draws; see :func:`fit`.

    Attributes: ``indicators`` (Dataset, every indicator of
    :func:`kestova_tools.indicators` by ``quantile`` and ``year``); ``incidence``
    (DataArray ``draw`` x ``year``, the fitted ``total_rate``); ``samples`` (DataArray
    ``draw`` x ``parameter``, the model's parameters on its unconstrained scale);
    ``prevalence`` (DataArray ``quantile`` x ``group`` x ``year``, the model prevalence
    of each kind of observation, antenatal clinic bias included); ``data``
    (DataFrame, the observations with ``fitted_median``, ``fitted_lower`` and
    ``fitted_upper``); ``diagnostics`` (Dataset by ``parameter``: ``rhat``, ``ess``,
    and in its attributes the sampler's settings, acceptance fraction, evaluations,
    seconds and warnings); ``estimate_quantiles`` (DataArray ``quantile`` x
    ``estimate`` x ``year``, None for a fit file that holds none), read as a table by
    :meth:`estimates`, the estimates a national programme publishes.
    """

    def __init__(self, *, base: xr.Dataset, data: pd.DataFrame, groups: pd.DataFrame,
                 samples: xr.DataArray, incidence: xr.DataArray, indicators: xr.Dataset,
                 prevalence: xr.DataArray, diagnostics: xr.Dataset,
                 estimates: xr.DataArray | None = None, log_likelihood: xr.DataArray | None = None) -> None:
        self._base = base
        self.data = data
        self.groups = groups
        self.samples = samples
        self.incidence = incidence
        self.indicators = indicators
        self.prevalence = prevalence
        self.diagnostics = diagnostics
        self.estimate_quantiles = estimates  # (quantile, estimate, year); None in older fit files
        self.log_likelihood = log_likelihood  # (draw, observation); None in older fit files
        self.comparison: pd.DataFrame | None = None  # of model="auto": the models compared
        self._by_age: xr.Dataset | None = None

    @property
    def model(self) -> str:
        return str(self.diagnostics.attrs["model"])

    @property
    def base(self) -> xr.Dataset:
        """The parameter set the fit was made on (its own ``total_rate``, not fitted)."""
        return self._base

    def project(self, scenarios: Any, **options: Any) -> Any:
        """:func:`kestova_tools.compare_scenarios` of this fit: the baseline and the
        alternatives ``scenarios`` over the fit's posterior draws (``options`` as that
        function takes them); a :class:`~kestova_tools.workflows.scenarios.ScenarioComparison`.
        Under a transmission fit new infections respond to the scenarios; under a
        curve fit they stay as fitted."""
        from ..workflows.scenarios import compare_scenarios

        return compare_scenarios(self, scenarios, **options)

    @property
    def agreement(self) -> Agreement:
        """How the fitted prevalence lies within the observations' intervals."""
        return data_agreement(self.data)

    @property
    def converged(self) -> bool:
        d = self.diagnostics
        return bool(np.all(d["rhat"].values <= RHAT_LIMIT) and np.all(d["ess"].values >= ESS_LIMIT))

    def estimates(self) -> pd.DataFrame:
        """The estimates of :data:`kestova_tools.schema.ESTIMATES` as a tidy table, one
        row an estimate in a year: ``year``, ``indicator`` (the estimate's name),
        ``median``, ``lower`` and ``upper`` (the 2.5 and 97.5 % quantiles over the
        posterior draws) and ``units``; the estimates in the order of ``ESTIMATES``, each
        over the years in order. Flows (infections, deaths, incidence, vertical
        transmission) are missing in the first year. A wide table of medians is
        ``fit.estimates().pivot(index="year", columns="indicator", values="median")``.
        :class:`FitError` for a fit file written before fits kept their estimates."""
        q = self.estimate_quantiles
        if q is None:
            raise FitError("this fit holds no estimates (its file was written by an older kestova): fit again")
        names = [str(n) for n in q["estimate"].values]
        years = np.asarray(q["year"].values)
        values = q.transpose("quantile", "estimate", "year").values
        at = [list(np.asarray(q["quantile"].values, dtype=float)).index(p) for p in QUANTILES]
        return pd.DataFrame({
            "year": np.tile(years, len(names)),
            "indicator": np.repeat(names, years.size),
            "median": values[at[1]].ravel(), "lower": values[at[0]].ravel(), "upper": values[at[2]].ravel(),
            "units": np.repeat([ESTIMATES[n][1] if n in ESTIMATES else "" for n in names], years.size),
        })

    def save_estimates(self, path: str | os.PathLike[str]) -> Path:
        """Writes :meth:`estimates` as a CSV file (full precision; a missing value is an
        empty field) through a temporary file renamed into place. An
        :class:`~kestova_tools.data.files.OutputError` when it cannot be written."""
        from ..data.files import write_atomically

        table = self.estimates()
        return write_atomically(path, lambda tmp: table.to_csv(tmp, index=False, float_format="%.10g"))

    def inference_data(self) -> Any:
        """The draws, the pointwise log-likelihood of every observation and the
        observations as arviz data, for arviz's diagnostics and its leave-one-out
        comparison (:func:`~kestova_tools.calibration.comparison.inference_data`)."""
        from .comparison import inference_data

        return inference_data(self)

    def indicators_by_age(self) -> xr.Dataset:
        """The indicators by age group of :func:`kestova_tools.indicators` with
        ``by="age_group"`` (:data:`~kestova_tools.schema.AGE_GROUP_INDICATORS` by
        ``age_group``, ``sex`` and ``year``) as quantiles 0.025, 0.5 and 0.975 over the
        posterior draws (dimension ``quantile`` first).

        A fit does not keep every draw by age group (some 200 kB a draw, 200 MB for a
        thousand); they are computed here, once per fit object, by projecting the
        parameter set with each draw's fitted ``total_rate`` (:meth:`parameters`' draws:
        all that a draw changes), on the raw arrays: some 6 ms a draw, 6 s for a thousand."""
        if self._by_age is None:
            self._by_age = _age_group_quantiles(self._base, self.incidence.values, self.pattern_draws())
        return self._by_age

    def pattern_draws(self) -> np.ndarray | None:
        """The fitted age and sex pattern's parameters of every draw (draw, parameter in
        the order of :data:`~kestova_tools.calibration.pattern.PATTERN_NAMES`), None when
        the fit kept the parameter set's pattern."""
        return pattern_draws(self.samples.values, self.samples["parameter"].values)

    def pattern(self) -> pd.DataFrame | None:
        """The fitted pattern on its natural scales (the ratio at the reference year,
        its factor a decade, peak ages in years, spreads), one row a parameter:
        ``median``, ``lower``, ``upper`` over the draws; None when it was not fitted."""
        thetas = self.pattern_draws()
        if thetas is None:
            return None
        model = AgeSexPattern(self._base["year"].values)
        natural = pd.DataFrame([model.natural(t) for t in thetas])
        q = natural.quantile(list(QUANTILES)).T
        q.columns = ["lower", "median", "upper"]
        return q[["median", "lower", "upper"]]

    def parameters(self, draw: int | None = None) -> xr.Dataset:
        """The parameter set with the fitted ``total_rate`` (and, where the pattern was
        fitted, ``relative_risk_age`` and ``relative_risk_sex``): the posterior median of
        every value (``draw`` None), or those of draw ``draw``."""
        if draw is None:
            rate = np.median(self.incidence.values, axis=0)
        else:
            if not 0 <= int(draw) < self.incidence.sizes["draw"]:
                raise IndexError(f"draw {draw} is not one of 0-{self.incidence.sizes['draw'] - 1}")
            rate = self.incidence.values[int(draw)]
        ds = self._base.copy(deep=True)
        ds["total_rate"] = xr.Variable(ds["total_rate"].dims, rate, attrs=ds["total_rate"].attrs)
        thetas = self.pattern_draws()
        fitted = "total_rate"
        if thetas is not None:
            model = AgeSexPattern(ds["year"].values)
            chosen = thetas if draw is None else thetas[int(draw): int(draw) + 1]
            curves = np.median(np.stack([model.age_curves(t) for t in chosen]), axis=0)  # constant in time
            age = np.broadcast_to(curves[:, :, None], curves.shape + (ds.sizes["year"],))
            ratio = np.median(np.stack([model.sex_ratio(t) for t in chosen]), axis=0)
            for name, value in (("relative_risk_age", age), ("relative_risk_sex", ratio)):
                ds[name] = xr.Variable(ds[name].dims, value, attrs=ds[name].attrs)
            fitted = "total_rate, relative_risk_age and relative_risk_sex"
        ds.attrs["fitted"] = f"{fitted} fitted ({self.model} model), " + (
            "posterior median" if draw is None else f"posterior draw {int(draw)}")
        return ds

    def save(self, path: str | os.PathLike[str], *, command: str | None = None) -> Path:
        """Writes the fit, its observations (group ``data``) and its parameter set (group
        ``parameters``) to one NetCDF-4 file, under a temporary name beside ``path``
        renamed into place. The file's global attributes are the fit's diagnostics and
        those every kestova file carries: ``Conventions``, ``title``, ``source``,
        ``kestova_version`` and ``history``, to which one line naming ``command`` is
        added. :class:`kestova_tools.data.files.OutputError` (an ``OSError``) when it cannot
        be written."""
        root = xr.Dataset(
            {**{f"indicator_{k}": v for k, v in self.indicators.data_vars.items()},
             "incidence": self.incidence, "samples": self.samples, "prevalence": self.prevalence,
             "rhat": self.diagnostics["rhat"], "ess": self.diagnostics["ess"]},
        )
        if self.estimate_quantiles is not None:
            root["estimates"] = self.estimate_quantiles
        if self.log_likelihood is not None:
            root["log_likelihood"] = self.log_likelihood
        for column in self.groups.columns:
            values = self.groups[column].to_numpy()
            root[f"group_{column}"] = ("group", values.astype(str) if values.dtype == object else values)
        attrs = {k: (json.dumps(v) if isinstance(v, (dict, list, tuple)) else v)
                 for k, v in self.diagnostics.attrs.items()}
        attrs["content"] = FIT_CONTENT
        scenario = self._base.attrs.get("title")
        attrs["title"] = f"adult incidence fitted to prevalence data, {self.model} model" + (
            f", on: {scenario}" if scenario else "")
        root.attrs = file_attrs(attrs, command or "kestova_tools.Fit.save",
                                source=f"kestova {kestova_version()}: {FIT_CONTENT}")
        data = data_dataset(self.data)
        for column in ("sex", "source"):
            data[column] = data[column].astype(str)

        # the observations uncompressed, the rest compressed, as the toolkit has them
        groups = [dataset_group("data", data, compress=False), dataset_group("parameters", self._base)]
        return save_datasets(path, root, root.attrs, groups)

    def plot(self, path: str | os.PathLike[str]) -> Path:
        """A PNG figure: each kind of observation with its 95 % intervals against the
        fitted prevalence (median and 95 % band), and the fitted incidence."""
        from .figure import save_fit_figure

        return save_fit_figure(self, Path(path))

    def __repr__(self) -> str:
        d = self.diagnostics.attrs
        return (f"<kestova Fit: {self.model} model, {self.incidence.sizes['draw']} draws, "
                f"{len(self.data)} observations, {d.get('evaluations')} evaluations, "
                f"max R-hat {float(self.diagnostics['rhat'].max()):.3f}>")


def fit(parameters: xr.Dataset, data: Any, *, model: str | IncidenceModel = "logistic", draws: int = 1000,
        seed: int = 0, workers: int = 0, scheduler: str | None = None, progress: bool = True,
        walkers: int | None = None, steps: int | None = None, client: Any = None,
        model_options: dict[str, Any] | None = None, max_mode_evaluations: int = 3000,
        max_steps: int | None = None, max_seconds: float | None = None, pattern: str = "auto") -> Fit:
    """Fits the adult incidence ``total_rate`` of ``parameters`` to the prevalence
    observations ``data`` (a CSV path, DataFrame or Dataset; see
    :func:`kestova_tools.calibration.read_data`).

    ``model``: "logistic" or "spline", curves of incidence itself, or "transmission",
    incidence from a fitted transmission rate r(t) and the adults living with HIV on and
    off treatment (:class:`~kestova_tools.calibration.transmission.TransmissionIncidence`:
    treatment then lowers infections, and :meth:`Fit.project` of treatment scenarios
    averts some); ``model_options`` are passed to its class; an
    :class:`~kestova_tools.calibration.IncidenceModel`; or "auto": the
    logistic, spline and transmission models each fitted with these settings (three
    fits' time) and compared by PSIS-LOO, the returned fit's ``comparison`` the table
    of :func:`~kestova_tools.calibration.compare_models` (with the fits' other
    warnings, only the chosen one's are given). The logistic curve, the default, is
    returned unless a model whose chains converged (:attr:`Fit.converged`) predicts
    the rows left out clearly better: an elpd larger than the logistic's by at least 4
    and by twice the standard error of that pairwise difference (differences below
    about 4 are small and their error understates their uncertainty; Sivula et al.
    2020, arXiv:2008.10296), so that auto departs from the default only on evidence.
    Where the logistic fit disagrees with its data (the DisagreementWarning below), a
    gain of 4 suffices: that error is then dominated by the rows the curve misses.
    Where the logistic's chains did not converge, the best is returned, unless its
    chains did not converge either and another's did with an elpd within the
    standard error of its difference from the best: then the best of those that
    converged (:func:`auto_choice`; the reason is in
    ``diagnostics.attrs["model_choice"]``): the difference is no evidence between
    them, and the bands of a converged fit can be trusted. ``draws``: the number of
    posterior draws kept. ``seed``: the seed of everything random; the same seed gives
    bitwise the same fit whatever the workers. ``workers``: 0 computes here; K > 0 on
    a new local cluster of K processes; ``scheduler``: the address of an existing
    cluster's scheduler (``client``: a connected ``distributed.Client``).
    ``walkers`` x ``steps`` (default 24 x 768, the first 256 steps burn-in; at least
    two walkers a parameter) set the length of the sampling; ``steps`` given, their
    first quarter is burn-in. At the default length
    the chains grow by themselves, in rounds, while R-hat or an effective sample size
    falls short (:func:`~kestova_tools.calibration.sampling.sample`), up to ``max_steps``
    (default :data:`~kestova_tools.calibration.sampling.EXTEND_LIMIT` = 4 times the
    steps) or ``max_seconds`` (default none; a limit of time makes the fit depend on the
    machine's speed); with ``steps`` given they are that long unless ``max_steps``
    is given too. A :class:`~kestova_tools.calibration.ConvergenceWarning`
    tells of poor R-hat or effective sample sizes, with advice that fits the cause; a
    :class:`~kestova_tools.calibration.DisagreementWarning` of a fit that does not
    match its data (:attr:`Fit.agreement`), naming the rows (:func:`disagreement`).

    ``pattern``: the age and sex pattern of incidence (:mod:`.pattern`). "auto" (the
    default) fits it where the survey rows carry it, rows of men and of women each in
    at least three age bands that do not overlap (:func:`~.pattern.data_carry_pattern`), and otherwise
    keeps the parameter set's ``relative_risk_age`` and ``relative_risk_sex``; "fit"
    always fits it (data that do not carry it leave it at its prior); "fixed" keeps
    the parameter set's. A fitted pattern adds six parameters, after the incidence
    model's.
    """
    if isinstance(model, str) and model == "auto":
        return _fit_auto(parameters, data, draws=draws, seed=seed, workers=workers, scheduler=scheduler,
                         progress=progress, walkers=walkers, steps=steps, client=client,
                         model_options=model_options, max_mode_evaluations=max_mode_evaluations,
                         max_steps=max_steps, max_seconds=max_seconds, pattern=pattern)
    t0 = time.perf_counter()
    validate_parameters(parameters)
    years = np.asarray(parameters["year"].values)
    table = read_data(data, years)
    curve = incidence_model(model, years, model_options)
    seed = count_argument("seed", seed, 0)
    draws = count_argument("draws", draws, 1)
    walkers = None if walkers is None else count_argument("walkers", walkers, 2)
    steps = None if steps is None else count_argument("steps", steps, 1)
    max_mode_evaluations = count_argument("max_mode_evaluations", max_mode_evaluations, 1)
    workers = count_argument("workers", workers, 0)
    max_steps = None if max_steps is None else count_argument("max_steps", max_steps, 1)
    if max_seconds is not None and not (isinstance(max_seconds, (int, float)) and max_seconds > 0):
        raise ArgumentError(f"max_seconds must be a positive number of seconds or None, got {max_seconds!r}")
    fitted_pattern = pattern_for(pattern, table, years)
    posterior = Posterior(parameters, table, curve, fitted_pattern)
    n_walkers = walkers if walkers is not None else max(DEFAULT_WALKERS, 2 * posterior.ndim + 2)
    n_steps = steps if steps is not None else max(DEFAULT_STEPS, DEFAULT_BURN_IN + math.ceil(draws / n_walkers) + 2)
    burn = None if steps is not None else DEFAULT_BURN_IN

    with evaluator(posterior, workers=workers, scheduler=scheduler, client=client) as ev:
        result = sample(posterior, ev, draws=int(draws), walkers=int(n_walkers), steps=int(n_steps),
                        seed=int(seed), progress=progress, max_mode_evaluations=max_mode_evaluations,
                        max_steps=max(int(n_steps), max_steps if max_steps is not None else
                                      (EXTEND_LIMIT * int(n_steps) if steps is None else int(n_steps))),
                        max_seconds=max_seconds, burn=burn)
        summaries = _summarise(ev, result.draws, progress)

    ind, curves, fitted, rates, est = _stacked(summaries, posterior.missing_summary())
    n_groups = len(posterior.groups)

    year_coord = {"year": years}
    indicators = xr.Dataset(
        {name: (("quantile", "year"), values, indicator_attrs(name))
         for name, values in unstack_indicators(_quantiles(ind), axis=1).items()},
        coords={"quantile": list(QUANTILES), **year_coord},
    )
    indicators.attrs["note"] = "quantiles of the indicators over the posterior draws"
    groups = posterior.groups.copy()
    prevalence = xr.DataArray(_quantiles(curves), dims=("quantile", "group", "year"), name="prevalence",
                              coords={"quantile": list(QUANTILES), "group": np.arange(n_groups), **year_coord},
                              attrs={"long_name": "model prevalence of each kind of observation",
                                     "units": "fraction"})
    incidence = xr.DataArray(rates, dims=("draw", "year"), name="incidence", coords={"draw": np.arange(draws), **year_coord},
                             attrs=dict(curve.incidence_attrs))
    samples = xr.DataArray(result.draws, dims=("draw", "parameter"), name="samples",
                           coords={"draw": np.arange(draws), "parameter": list(result.names)},
                           attrs={"log_posterior": "see diagnostics"})
    out_data = table.copy()
    fq = _quantiles(fitted)
    out_data["fitted_lower"], out_data["fitted_median"], out_data["fitted_upper"] = fq[0], fq[1], fq[2]
    z_obs, s_obs, _ = posterior.observations.measurement()
    out_data["predictive_p"] = posterior.observations.predictive_p(fitted)
    m = np.clip(out_data["fitted_median"].to_numpy(float), 1e-15, 1 - 1e-15)
    out_data["residual"] = (z_obs - (np.log(m) - np.log1p(-m))) / s_obs
    log_likelihood = xr.DataArray(posterior.observations.measured_log_densities(fitted), dims=("draw", "observation"),
                                  name="log_likelihood",
                                  coords={"draw": np.arange(draws), "observation": np.arange(len(table))},
                                  attrs={"long_name": "log density of every observation given each draw"})
    diagnostics = xr.Dataset(
        {"rhat": ("parameter", result.rhat), "ess": ("parameter", result.ess)},
        coords={"parameter": list(result.names)},
        attrs={
            "model": curve.kind, "model_settings": curve.settings(), "seed": int(seed),
            "pattern": "fitted" if fitted_pattern is not None else "parameter set's",
            "pattern_option": str(pattern),
            "pattern_settings": fitted_pattern.settings() if fitted_pattern is not None else {},
            "walkers": int(n_walkers), "steps": int(result.steps), "burn_in": int(result.burn),
            "steps_asked": int(n_steps), "rounds": int(result.rounds),
            "draws": int(draws), "evaluations": int(result.evaluations),
            "acceptance_fraction": result.acceptance, "mode": [float(v) for v in result.mode],
            "mode_log_posterior": result.mode_log_posterior,
            "sampling_seconds": result.seconds, "seconds": time.perf_counter() - t0,
            "workers": int(workers), "failed_draws": int(sum(s is None for s in summaries)),
            "warnings": "; ".join(result.warnings),
        },
    )
    message = disagreement(out_data, data_agreement(out_data))
    if message is not None:
        diagnostics.attrs["warnings"] = "; ".join(filter(None, [diagnostics.attrs["warnings"], message]))
        warnings.warn(message, DisagreementWarning, stacklevel=2)
    return Fit(base=parameters, data=out_data, groups=groups, samples=samples, incidence=incidence,
               indicators=indicators, prevalence=prevalence, diagnostics=diagnostics,
               estimates=_estimate_quantiles(est, years), log_likelihood=log_likelihood)


AUTO_MODELS = ("logistic", "spline", "transmission")  # the models model="auto" fits and compares
AUTO_DEFAULT = "logistic"  # fit()'s and kestova-fit's default model, kept by auto unless clearly bettered
CLEAR_ELPD = 4.0  # the least elpd gain over the default that counts as clear ...
CLEAR_SE = 2.0  # ... and the least multiple of the standard error of that gain


def _best_converged_within_error(comparison: pd.DataFrame, converged: dict[str, bool]) -> tuple[str, str]:
    """The best of ``comparison``, unless it did not converge and a model that did is
    within the standard error of its difference from the best: then the best of those."""
    names = [str(n) for n in comparison.index]
    best = names[0]
    if converged.get(best, True):
        return best, ""
    for name in names[1:]:
        diff, dse = float(comparison.loc[name, "elpd_diff"]), float(comparison.loc[name, "dse"])
        if converged.get(name, False) and math.isfinite(diff) and diff >= -dse:
            return name, (f", the best that converged ({best}'s chains did not, and {name}'s elpd is within "
                          f"the standard error of the difference, {diff:+.1f} against {dse:.1f})")
    return best, ""


def auto_choice(comparison: pd.DataFrame, converged: dict[str, bool],
                pairwise_se: dict[str, float] | None = None,
                agrees: dict[str, bool] | None = None) -> tuple[str, str]:
    """The model model="auto" returns from a PSIS-LOO ``comparison`` (the best first)
    of fits that did or did not converge (``converged`` by the comparison's names), and
    why, as words to follow the model's name ("" for the table's best where nothing
    needs saying). ``pairwise_se``: by name, the standard error of that model's elpd
    difference from the default's (:data:`AUTO_DEFAULT`, the logistic curve), from the
    two fits' pointwise values (:func:`~.comparison.pairwise_se`); the table's best
    needs none, the default's ``dse`` being exactly that. ``agrees``: by name, whether
    the fit agrees with its data (:attr:`Fit.agreement`; a fit not named does).

    The default is kept unless a model whose chains converged predicts the rows left
    out clearly better: its elpd exceeds the default's by at least :data:`CLEAR_ELPD`
    (4) and by at least :data:`CLEAR_SE` (2) times the standard error of that pairwise
    difference; then the best such model. Sivula, Magnusson, Matamoros and Vehtari
    (2020, "Uncertainty in Bayesian leave-one-out cross-validation based model
    comparison", arXiv:2008.10296) show that differences below about 4 are small and
    that their standard error then understates the uncertainty of the difference: an
    elpd a little larger, or larger by less than twice its error, is no evidence that
    the other model predicts better, and auto should change the answer a user gets from
    the default only on evidence. A model with no known pairwise error is not taken
    (nothing says its gain is clear). A model clearly better but not converged is not
    taken either (its leave-one-out estimate and its bands are unreliable); the words
    then say so, so that longer chains can be asked for.

    Where the default fit disagrees with its own data (``agrees``: its predictive
    checks found rows or a trend it misses, the
    :class:`~kestova_tools.errors.DisagreementWarning`), a gain of at least 4 is
    enough, whatever its standard error: the same paper finds that error poorly
    calibrated for misspecified models, and a model missing some rows by far has
    pointwise differences dominated by those rows, whose spread inflates the error of
    a difference that is one-sided (a resurgence after 2015: the spline +44 against
    the logistic, with an error of 23 from the few late rows the curve cannot reach).
    The default is kept for its being the default only while it fits its data.

    Where the default's own chains did not converge (or it is not in the table), the
    best is returned unless it did not converge and a model that did is within the
    standard error of its difference from the best (``elpd_diff`` >= -``dse``): then
    the best of those. A difference within its standard error is no evidence for either
    model, whereas the leave-one-out estimate of chains that have not converged is
    itself unreliable, and their bands are too."""
    names = [str(n) for n in comparison.index]
    if AUTO_DEFAULT not in names or not converged.get(AUTO_DEFAULT, True):
        return _best_converged_within_error(comparison, converged)
    best = names[0]
    if best == AUTO_DEFAULT:
        return best, ""
    misfit = not (agrees or {}).get(AUTO_DEFAULT, True)
    base = float(comparison.loc[AUTO_DEFAULT, "elpd"])
    errors = dict(pairwise_se or {})
    errors[best] = float(comparison.loc[AUTO_DEFAULT, "dse"])
    twice = "twice" if CLEAR_SE == 2 else f"{CLEAR_SE:g} times"
    unconverged: list[str] = []
    for name in names[:names.index(AUTO_DEFAULT)]:
        gain = float(comparison.loc[name, "elpd"]) - base
        se = float(errors.get(name, math.nan))
        sure = math.isfinite(se) and gain >= CLEAR_SE * se
        clear = math.isfinite(gain) and gain >= CLEAR_ELPD and (sure or misfit)
        if clear and converged.get(name, False):
            if sure:
                return name, (f"; {name} clearly better than the default {AUTO_DEFAULT} ({gain:+.1f} \u00b1 "
                              f"{se:.1f}, at least {CLEAR_ELPD:g} and {twice} its error)")
            return name, (f"; {name} better than the default {AUTO_DEFAULT} by at least {CLEAR_ELPD:g} "
                          f"({gain:+.1f} \u00b1 {se:.1f}), where the {AUTO_DEFAULT} disagrees with its data")
        if clear:
            unconverged.append(f"{name} {gain:+.1f} \u00b1 {se:.1f}")
    if unconverged:
        return AUTO_DEFAULT, (f"; {AUTO_DEFAULT} kept: the default; {', '.join(unconverged)} clearly better but "
                              f"not converged (fit with longer chains)")
    gain = float(comparison.loc[best, "elpd"]) - base
    se = errors[best]
    short = " and ".join(w for w, low in ((f"{CLEAR_ELPD:g}", not gain >= CLEAR_ELPD),
                                          (f"{twice} its error", not misfit and not gain >= CLEAR_SE * se))
                         if low)
    return AUTO_DEFAULT, (f"; {AUTO_DEFAULT} kept: the default, not clearly bettered ({best} {gain:+.1f} \u00b1 "
                          f"{se:.1f}, below {short or 'a known error'})")


def _fit_auto(parameters: xr.Dataset, data: Any, *, model_options: dict[str, Any] | None,
              **options: Any) -> Fit:
    """model="auto": every model of ``AUTO_MODELS`` fitted with the same settings
    and seed, compared by PSIS-LOO (:func:`~kestova_tools.calibration.compare_models`);
    the fit :func:`auto_choice` picks (the logistic unless a converged model is clearly
    better; where the logistic did not converge, the largest elpd or a converged one
    within its error) is returned, with the table as its
    ``comparison``. On ``workers`` of a new local cluster the three fits share one.
    The warnings of that fit alone are given (those of the others would speak of
    models not chosen); ``model_options`` must then be None."""
    from .comparison import compare_models, comparison_json, pairwise_se

    if model_options:
        raise ArgumentError("model_options: not taken with model='auto' (each model is fitted with its defaults)")
    fits: dict[str, Fit] = {}
    caught: dict[str, list[warnings.WarningMessage]] = {}
    validate_parameters(parameters)
    table = read_data(data, np.asarray(parameters["year"].values))
    with ExitStack() as opened:
        if options.get("workers") and options.get("scheduler") is None and options.get("client") is None:
            # one local cluster for the three fits, not one each (each fit still says workers=K)
            from ..compute.cluster import cluster_client

            workers = count_argument("workers", options["workers"], 0)
            options["client"] = opened.enter_context(cluster_client(workers, None, None))
        for name in AUTO_MODELS:
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                fits[name] = fit(parameters, table, model=name, **options)
            caught[name] = list(seen)
    comparison = compare_models(list(fits.values()), names=list(fits))
    best, why = auto_choice(comparison, {name: f.converged for name, f in fits.items()},
                            pairwise_se(fits, AUTO_DEFAULT), {name: f.agreement.agrees for name, f in fits.items()})
    chosen = fits[best]
    for w in caught[best]:
        warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    chosen.comparison = comparison
    chosen.diagnostics.attrs["model_comparison"] = comparison_json(comparison)
    elpd = comparison["elpd"].astype(float)  # the others' differences from the chosen, which may not be the best
    others = ", ".join(f"{n} {elpd[n] - elpd[best]:+.1f}" for n in comparison.index if n != best)
    chosen.diagnostics.attrs["model_choice"] = (
        f"auto: {best} chosen by PSIS-LOO among {', '.join(AUTO_MODELS)}{why} (elpd "
        f"{float(comparison.loc[best, 'elpd']):.1f}; the others' difference: {others})")
    total = float(sum(f.diagnostics.attrs["seconds"] for f in fits.values()))
    chosen.diagnostics.attrs["auto_seconds"] = total  # the three fits; "seconds" is the chosen one's
    chosen.diagnostics.attrs["model_choice"] += f"; the {len(fits)} fits took {total:.0f} s"
    return chosen


def _gap_quantiles(values: np.ndarray) -> np.ndarray:
    """:func:`_quantiles` over the first axis, NaN-aware only in the cells that hold a
    missing value (NumPy's NaN-aware quantiles take eight times as long)."""
    flat = values.reshape(values.shape[0], -1)
    gaps = np.isnan(flat).any(axis=0)
    out = np.empty((len(QUANTILES), flat.shape[1]))
    out[:, ~gaps] = np.quantile(flat[:, ~gaps], QUANTILES, axis=0)
    if gaps.any():
        out[:, gaps] = _quantiles(flat[:, gaps])
    return out.reshape((len(QUANTILES),) + values.shape[1:])


def _age_group_quantiles(base: xr.Dataset, rates: np.ndarray, patterns: np.ndarray | None = None) -> xr.Dataset:
    """The quantiles over the draws of the indicators by age group of the projections of
    ``base`` with each row of ``rates`` (draw, year) as its ``total_rate`` and, given
    ``patterns`` (draw, parameter), each draw's age and sex pattern."""
    from ..compute.executor import ModelInputs
    from ..data.indicators import age_group_arrays
    from ..data.results import age_group_dataset
    from ..schema import AGE_GROUP_INDICATORS

    steps = np.arange(base.sizes["year"])
    draws: dict[str, list[np.ndarray]] = {name: [] for name in AGE_GROUP_INDICATORS}
    missing: dict[str, np.ndarray] | None = None
    model = AgeSexPattern(base["year"].values) if patterns is not None else None
    with ModelInputs.of(base).projection() as proj:
        for k, rate in enumerate(rates):
            try:
                proj.set("total_rate", rate)
                if model is not None and patterns is not None:
                    model.apply(proj, patterns[k])
            except ParameterError:  # a draw the model could not run: missing, as in the fit
                values = None
            else:
                values = age_group_arrays(proj.run("all"), steps)
                missing = missing or {k: np.full_like(v, np.nan) for k, v in values.items()}
            for name in AGE_GROUP_INDICATORS:
                draws[name].append(values[name] if values is not None else None)  # type: ignore[arg-type]
    if missing is None:
        raise FitError("no draw of the fit can be projected")
    for name, kept in draws.items():
        draws[name] = [missing[name] if v is None else v for v in kept]
    quantiles = {name: _gap_quantiles(np.stack(v)) for name, v in draws.items()}
    ds = age_group_dataset(quantiles, base["year"].values, lead={"quantile": list(QUANTILES)})
    ds.attrs["note"] = f"quantiles of the indicators by age group over {len(rates)} posterior draws"
    return ds


def _estimate_quantiles(draws: np.ndarray, years: np.ndarray) -> xr.DataArray:
    """The quantiles over the draws of the estimates of the draws (draw, estimate, year)."""
    return xr.DataArray(_quantiles(draws), dims=("quantile", "estimate", "year"), name="estimates",
                        coords={"quantile": list(QUANTILES), "estimate": np.array(list(ESTIMATES)), "year": years},
                        attrs={"long_name": "quantiles of the estimates over the posterior draws",
                               "units": "see kestova_tools.schema.ESTIMATES"})


def _stacked(summaries: list[Summary | None], missing: Summary) -> tuple[np.ndarray, ...]:
    """The parts of the draws' summaries (:class:`~.posterior.Summary`) each stacked
    along a first axis ``draw``; ``missing`` stands for a draw the model could not run."""
    filled = [missing if s is None else s for s in summaries]
    return tuple(np.stack(parts) for parts in zip(*filled))


def _summarise(ev: Any, draws: np.ndarray, progress: bool) -> list[Any]:
    out: list[Any] = []
    with Progress(len(draws), "draws", "draw", enabled=progress) as bar:
        for a in range(0, len(draws), SUMMARY_BLOCK):
            block = list(draws[a:a + SUMMARY_BLOCK])
            out.extend(ev.map("summaries", block, whole=True))
            bar.update(len(block))
    return out


def load_fit(path: str | os.PathLike[str]) -> Fit:
    """Reads a fit written by :meth:`Fit.save`. Raises FileNotFoundError, or
    :class:`FitError` for a file that does not hold a fit."""
    path = Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"fit file not found: {path}")
    try:
        with xr.open_dataset(path, engine=NETCDF_ENGINE) as opened:
            root = opened.load()
        with xr.open_dataset(path, group="data", engine=NETCDF_ENGINE) as opened:
            data_ds = opened.load()
        with xr.open_dataset(path, group="parameters", engine=NETCDF_ENGINE,
                             decode_times=False, decode_timedelta=False) as opened:
            base = opened.load()
    except Exception as exc:
        reason = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        raise FitError(f"{path} is not a kestova fit file ({reason})") from exc
    if "incidence" not in root or root.attrs.get("content") != FIT_CONTENT:
        raise FitError(f"{path} is not a kestova fit file")
    try:
        validate_parameters(base)
    except ParameterError as exc:
        raise FitError(f"{path}: {exc}") from exc
    indicators = xr.Dataset({str(k)[len("indicator_"):]: v for k, v in root.data_vars.items()
                             if str(k).startswith("indicator_")})
    indicators.attrs["note"] = "quantiles of the indicators over the posterior draws"
    groups = pd.DataFrame({str(k)[len("group_"):]: root[k].values for k in root.data_vars
                           if str(k).startswith("group_")})
    for column in ("source", "sex"):
        groups[column] = groups[column].astype(str)
    attrs = dict(root.attrs)
    attrs.pop("content", None)
    for key in ("model_settings", "mode", "pattern_settings"):
        if isinstance(attrs.get(key), str):
            attrs[key] = json.loads(attrs[key])
    diagnostics = xr.Dataset({"rhat": root["rhat"], "ess": root["ess"]}, attrs=attrs)
    loaded = Fit(base=base, data=data_frame(data_ds), groups=groups, samples=root["samples"],
               incidence=root["incidence"], indicators=indicators,
               prevalence=root["prevalence"], diagnostics=diagnostics,
               estimates=root["estimates"] if "estimates" in root else None,
               log_likelihood=root["log_likelihood"] if "log_likelihood" in root else None)
    if isinstance(attrs.get("model_comparison"), str):
        from .comparison import comparison_from_json

        loaded.comparison = comparison_from_json(attrs["model_comparison"])
    return loaded


