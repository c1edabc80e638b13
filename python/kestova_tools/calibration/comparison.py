"""Models compared by how well they predict each row left out: the pointwise
log-likelihood of a fit as arviz data, and arviz's PSIS-LOO comparison of fits of the
same rows.

Leave-one-out cross-validation asks of every row how probable its measurement is under
the posterior of the other rows; Pareto-smoothed importance sampling (PSIS-LOO; Vehtari,
Gelman and Gabry, Statistics and Computing 27, 2017) estimates that from the draws of
the one fit, weighting each draw by its likelihood of the row left out. The sum over
the rows, ``elpd`` (expected log predictive density), is larger for the model that
predicts new rows better; unlike the posterior's own fit to the data it does not favour
a model for its flexibility alone. arviz's table gives each model's ``elpd``, its
difference from the best (``elpd_diff``) with the standard error of that difference
(``dse``), the effective number of parameters ``p``, the stacking ``weight`` (the
weights of the models whose mixture predicts best) and, in ``diag_elpd``, a note where
a row's Pareto shape k is too large for the estimate to be trusted (a row that weighs so
much on the fit that leaving it out changes the posterior a lot).
"""

from __future__ import annotations

import json
import warnings
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd  # type: ignore[import-untyped]

from ..errors import ArgumentError, FitError

if TYPE_CHECKING:
    from .fitting import Fit

__all__ = ["inference_data", "compare_models", "pairwise_se", "comparison_json", "comparison_from_json"]

_ROW_COLUMNS = ("year", "sex", "age_min", "age_max", "source", "prevalence")


def inference_data(fit: Fit) -> Any:
    """The fit's draws as arviz data (an ``xarray.DataTree`` of arviz 1): group
    ``posterior`` (every parameter on the sampler's scale and the incidence by year,
    one chain of the draws), ``log_likelihood`` (``prevalence``: the log density of
    every observation given each draw) and ``observed_data`` (``prevalence``).
    :class:`FitError` for a fit file written before fits kept their log-likelihood."""
    import arviz as az  # type: ignore[import-untyped]

    if fit.log_likelihood is None:
        raise FitError("this fit holds no pointwise log-likelihood (its file was written by an older kestova): "
                       "fit again")
    samples = fit.samples.values
    posterior: dict[str, Any] = {str(name): samples[None, :, k]
                                 for k, name in enumerate(fit.samples["parameter"].values)}
    posterior["incidence"] = fit.incidence.values[None]
    years = np.asarray(fit.incidence["year"].values)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return az.from_dict(
            {"posterior": posterior,
             "log_likelihood": {"prevalence": np.asarray(fit.log_likelihood.values)[None]},
             "observed_data": {"prevalence": fit.data["prevalence"].to_numpy(float)}},
            dims={"incidence": ["year"], "prevalence": ["observation"]},
            coords={"year": years, "observation": np.arange(len(fit.data))},
        )


def _same_rows(fits: Sequence[Fit]) -> None:
    first = fits[0].data
    for k, other in enumerate(fits[1:], start=1):
        d = other.data
        same = len(d) == len(first) and all(
            c not in first or c not in d or np.array_equal(first[c].to_numpy(), d[c].to_numpy())
            for c in _ROW_COLUMNS)
        if not same:
            raise ArgumentError(f"fits[{k}] was fitted to other observations than fits[0]: models are compared "
                                f"on the same rows")


def compare_models(fits: Sequence[Fit], names: Sequence[str] | None = None) -> pd.DataFrame:
    """arviz's PSIS-LOO comparison of ``fits`` of the same observations (see the
    module's notes), one row a model, the best first; the index is ``names`` (default
    each fit's model, numbered where models repeat). An
    :class:`~kestova_tools.errors.ArgumentError` for fewer than two fits, names that
    do not match them, or fits of different rows."""
    import arviz as az

    fits = list(fits)
    if len(fits) < 2:
        raise ArgumentError(f"fits: compare at least two fits, got {len(fits)}")
    if names is None:
        kinds = [f.model for f in fits]
        names = [k if kinds.count(k) == 1 else f"{k} {kinds[:i + 1].count(k)}" for i, k in enumerate(kinds)]
    names = [str(n) for n in names]
    if len(names) != len(fits) or len(set(names)) != len(names):
        raise ArgumentError(f"names: one distinct name a fit ({len(fits)}), got {names}")
    _same_rows(fits)
    data = {n: inference_data(f) for n, f in zip(names, fits)}
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")  # arviz's notes of Pareto k are in the table's diag_elpd
        table = az.compare(data, round_to="none")  # PSIS-LOO, unrounded
    return pd.DataFrame(table)


def pairwise_se(fits: Mapping[str, Fit], reference: str) -> dict[str, float]:
    """By name, the standard error of each fit's PSIS-LOO elpd difference from the fit
    ``reference`` of the same rows, sqrt(n var(d)) of the rows' differences d of their
    pointwise elpd (n rows; rows whose difference is not finite left out, as arviz's
    table does). The table of :func:`compare_models` gives this error only for the
    differences from its best model; this gives it for a model's gain over any other.
    NaN where no row's difference is finite."""
    import arviz as az

    if reference not in fits:
        raise ArgumentError(f"reference: {reference!r} is not among the fits {sorted(fits)}")
    _same_rows(list(fits.values()))
    pointwise: dict[str, np.ndarray] = {}
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")  # Pareto k notes, as in compare_models
        for name, f in fits.items():
            pointwise[name] = np.asarray(az.loo(inference_data(f), pointwise=True).elpd_i, float).reshape(-1)
    out: dict[str, float] = {}
    for name, values in pointwise.items():
        if name == reference:
            continue
        d = values - pointwise[reference]
        d = d[np.isfinite(d)]
        out[name] = float(np.sqrt(d.size * np.var(d))) if d.size else float("nan")
    return out


def comparison_json(table: pd.DataFrame) -> str:
    """A comparison table as JSON text (kept in a fit file's attributes)."""
    return json.dumps({"index": [str(i) for i in table.index], "columns": [str(c) for c in table.columns],
                       "data": [[(None if isinstance(v, float) and not np.isfinite(v) else
                                  v.item() if isinstance(v, np.generic) else v) for v in row]
                                for row in table.itertuples(index=False)]})


def comparison_from_json(text: str) -> pd.DataFrame:
    d = json.loads(text)
    return pd.DataFrame(d["data"], index=d["index"], columns=d["columns"])
