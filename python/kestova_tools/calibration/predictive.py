"""Posterior predictive checks of a fit against its rows, and runs of same-signed
residuals.

Every row's measurement, on the logit scale of the likelihood, is the model's value
(its bias applied) plus a normal error of the row's sampling and non-sampling error
``s``. A draw's replicated measurement of a row therefore lies above the observed
``z_obs`` with probability ``Phi((logit(m) - z_obs) / s)``, ``m`` the draw's value of
the row; the row's predictive p-value ``predictive_p`` is the mean of that over the
draws: the share of the draws' replicated measurements above the observed, computed
exactly rather than from one random replicate a draw. A row lies beyond its 95 %
predictive interval (which holds the fit's uncertainty and the measurement's errors)
where ``predictive_p`` is below 0.025 or above 0.975. A row that is a count (its
binomial sample of ``n`` people and no other error,
:mod:`~kestova_tools.calibration.observations`) has its replicated count binomial
instead, and the chance above is the mid-p P(K > k) + P(K = k) / 2 (a fit computes it
with :meth:`~kestova_tools.calibration.observations.Observations.predictive_p`;
:func:`predictive_p` here is that of the logit scale). Its ``residual`` is the observed
logit less that of the fitted median, over ``s``: positive where the observation lies
above the fit, about standard normal (a little narrower) where the fit is right.

Rows outside their intervals are counted against what chance explains, but a curve that
misses a trend (a resurgence the logistic curve cannot follow, a decline it imposes)
leaves few rows far off and many a little off on the same side in consecutive years.
That is looked for by year and sex: the residuals of the rows of one ``source`` and
``sex`` in one year are pooled (their sum over the square root of their number, again
standard normal where the fit is right), and along the years of each such series a
run is a stretch of at least two consecutive years whose pooled residuals have the
same sign. A run's strength is its sum over the square root of its length; the chance
that data a right fit explains show a run as strong somewhere in series of the same
lengths is found by simulating independent standard normal residuals
(:data:`NULL_SIMULATIONS`, a fixed seed, so a fit's check is the same every time). The
residuals of a fitted curve vary less than independent ones, so the chance is, if
anything, overstated: the check errs towards silence.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import lru_cache

import numpy as np
import pandas as pd  # type: ignore[import-untyped]

__all__ = ["predictive_p", "logit_normal_above", "mean_over_draws", "Run", "strongest_run", "run_chance", "NULL_SIMULATIONS"]

NULL_SIMULATIONS = 4000
NULL_SEED = 20230  # the null simulations' own seed, whatever the fit's
SHORTEST_RUN = 2


def _normal_cdf(x: np.ndarray) -> np.ndarray:
    from scipy.special import ndtr  # type: ignore[import-untyped]

    return np.asarray(ndtr(x))


def logit_normal_above(measured: np.ndarray, z_obs: np.ndarray, s_obs: np.ndarray) -> np.ndarray:
    """The chance that a replicated measurement lies above the observed logit ``z_obs``
    (standard deviation ``s_obs``, rows on the last axis) where what the row measures
    is ``measured`` (fractions; NaN stays NaN)."""
    m = np.clip(np.asarray(measured, dtype=np.float64), 1e-15, 1.0 - 1e-15)
    with np.errstate(invalid="ignore"):
        return _normal_cdf((np.log(m) - np.log1p(-m) - z_obs) / s_obs)


def mean_over_draws(above: np.ndarray) -> np.ndarray:
    """Every row's mean of ``above`` (draw, row) over the draws that have it (a draw
    the model could not run is missing, and left out); NaN for a row no draw has."""
    ok = np.isfinite(above)
    count = ok.sum(axis=0)
    return np.where(count > 0, np.where(ok, above, 0.0).sum(axis=0) / np.maximum(count, 1), np.nan)


def predictive_p(measured: np.ndarray, z_obs: np.ndarray, s_obs: np.ndarray) -> np.ndarray:
    """Every row's ``predictive_p`` from the draws' values ``measured`` (draw, row;
    fractions, biases applied; a draw the model could not run is missing, and left
    out) and the rows' observed logits ``z_obs`` and standard deviations ``s_obs``."""
    return mean_over_draws(logit_normal_above(measured, z_obs, s_obs))


@dataclass(frozen=True)
class Run:
    """The residuals of one series (``source``, ``sex``) on one side of the fit in every
    year from ``first_year`` to ``last_year`` (``years`` years with data): above the fit
    (``sign`` 1) or below it (-1); ``z`` the strength of the run (the pooled residuals'
    sum over the square root of the years); ``rows`` the positions of its rows in the
    data; ``chance`` the chance of a run as strong in data a right fit explains."""

    source: str
    sex: str
    first_year: int
    last_year: int
    years: int
    sign: int
    z: float
    rows: tuple[int, ...]
    chance: float

    @property
    def side(self) -> str:
        return "above" if self.sign > 0 else "below"


def _series(data: pd.DataFrame, residual: np.ndarray) -> list[tuple[str, str, np.ndarray, np.ndarray, list[np.ndarray]]]:
    """(source, sex, years, pooled residuals, rows of each year) of every series."""
    source = data["source"].astype(str).to_numpy() if "source" in data else np.full(len(data), "survey")
    sex = data["sex"].astype(str).to_numpy()
    year = data["year"].to_numpy(dtype=np.int64)
    out = []
    for src, sx in sorted(set(zip(source, sex))):
        here = np.flatnonzero((source == src) & (sex == sx) & np.isfinite(residual))
        years = np.unique(year[here])
        rows = [here[year[here] == y] for y in years]
        pooled = np.array([residual[r].sum() / np.sqrt(r.size) for r in rows])
        out.append((src, sx, years, pooled, rows))
    return out


def _runs(values: np.ndarray) -> list[tuple[int, int, float]]:
    """(start, end exclusive, strength) of every run of at least SHORTEST_RUN values of
    one sign (a zero ends a run)."""
    out = []
    start = 0
    sign = np.sign(values)
    for k in range(1, values.size + 1):
        if k == values.size or sign[k] != sign[start] or sign[k] == 0:
            if k - start >= SHORTEST_RUN and sign[start] != 0:
                out.append((start, k, float(values[start:k].sum() / np.sqrt(k - start))))
            start = k
    return out


@lru_cache(maxsize=64)
def _null_strengths(lengths: tuple[int, ...]) -> np.ndarray:
    """The strongest run's |strength| in each of NULL_SIMULATIONS sets of independent
    standard normal series of ``lengths``, sorted."""
    rng = np.random.default_rng(NULL_SEED)
    best = np.zeros(NULL_SIMULATIONS)
    for n in lengths:
        e = rng.standard_normal((NULL_SIMULATIONS, n))
        total = np.zeros(NULL_SIMULATIONS)
        length = np.zeros(NULL_SIMULATIONS)
        sign = np.zeros(NULL_SIMULATIONS)
        for t in range(n):
            s = np.sign(e[:, t])
            same = s == sign
            total = np.where(same, total + e[:, t], e[:, t])
            length = np.where(same, length + 1, 1)
            sign = s
            strength = np.where(length >= SHORTEST_RUN, np.abs(total) / np.sqrt(length), 0.0)
            best = np.maximum(best, strength)
    return np.sort(best)


def run_chance(z: float, lengths: tuple[int, ...]) -> float:
    """The chance that independent standard normal series of ``lengths`` hold a run
    of strength at least |``z``| (one in NULL_SIMULATIONS at the least)."""
    null = _null_strengths(tuple(sorted(int(n) for n in lengths)))
    beyond = null.size - int(np.searchsorted(null, abs(z), side="left"))
    return max(beyond, 1) / (null.size + 1)


def strongest_run(data: pd.DataFrame, residual: np.ndarray) -> Run | None:
    """The strongest run of same-signed residuals (by year and sex) of ``data``'s
    rows with their ``residual``; None when no series has one."""
    series = _series(data, np.asarray(residual, dtype=np.float64))
    best: tuple[float, int, int, int] | None = None
    for k, (_, _, _, pooled, _) in enumerate(series):
        for a, b, z in _runs(pooled):
            if best is None or abs(z) > abs(best[0]):
                best = (z, k, a, b)
    if best is None:
        return None
    z, k, a, b = best
    src, sx, years, _, rows = series[k]
    lengths = tuple(int(s[2].size) for s in series if s[2].size >= SHORTEST_RUN)
    return Run(source=src, sex=sx, first_year=int(years[a]), last_year=int(years[b - 1]), years=b - a,
               sign=1 if z > 0 else -1, z=z, rows=tuple(int(r) for r in np.concatenate(rows[a:b])),
               chance=run_chance(z, lengths))
