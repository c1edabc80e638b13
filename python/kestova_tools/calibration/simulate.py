"""Survey-like prevalence data simulated from a parameter set: the model's prevalence of
each row (that of its kind of observation, :mod:`.observations`), then a binomial count
of ``n`` people tested."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import pandas as pd  # type: ignore[import-untyped]
import xarray as xr

from ..model.projection import Projection
from ..schema import AGES_15_49
from .data import read_data
from .observations import Observations

__all__ = ["simulate_surveys", "true_prevalence"]

# (sex, age_min, age_max, share of the people tested) of the rows of every survey by
# default: four groups that do not overlap, so that every row is its own sample
DEFAULT_GROUPS: tuple[tuple[str, int, int, float], ...] = (
    ("female", AGES_15_49.first, 24, 0.2), ("female", 25, AGES_15_49.last, 0.3),
    ("male", AGES_15_49.first, 24, 0.2), ("male", 25, AGES_15_49.last, 0.3),
)


def true_prevalence(parameters: xr.Dataset, table: pd.DataFrame) -> np.ndarray:
    """The model prevalence of every row of ``table`` (columns year, sex, age_min,
    age_max and optionally source) for ``parameters``."""
    years = np.unique(table["year"].to_numpy(dtype=np.int64))
    steps = np.searchsorted(years, table["year"].to_numpy(dtype=np.int64))
    outputs = Projection(parameters).run([int(y) for y in years])
    return Observations(table, steps).predicted(outputs)


def simulate_surveys(parameters: xr.Dataset, years: Sequence[int], n: int = 5000, seed: int = 0,
                     groups: Sequence[tuple[str, int, int, float]] = DEFAULT_GROUPS,
                     anc: Sequence[int] = (), anc_n: int = 2000, anc_bias: float = 0.0,
                     anc_nonsampling_sd: float = 0.0) -> pd.DataFrame:
    """A table of survey rows (``groups`` in every year of ``years``, each with its share
    of the ``n`` people tested in a survey) with binomial sampling error from ``seed``; plus antenatal clinic rows
    in the years ``anc`` (``anc_n`` women each, their true prevalence shifted by
    ``anc_bias`` on the logit scale, and with ``anc_nonsampling_sd`` > 0 by a normal
    non-sampling error of that standard deviation on the logit scale, drawn after the
    counts from the same seed)."""
    rows = [{"year": int(y), "sex": s, "age_min": a, "age_max": b, "source": "survey", "n": int(round(n * share))}
            for y in years for s, a, b, share in groups]
    rows += [{"year": int(y), "sex": "female", "age_min": AGES_15_49.first, "age_max": AGES_15_49.last,
              "source": "anc", "n": anc_n} for y in anc]
    table = pd.DataFrame(rows)
    truth = true_prevalence(parameters, table)
    anc_rows = (table["source"] == "anc").to_numpy()
    if anc_rows.any():  # the logistic as 1 / (1 + e^-z): the tables a seed draws stay the same
        z = np.log(truth[anc_rows]) - np.log1p(-truth[anc_rows]) + anc_bias
        truth[anc_rows] = 1.0 / (1.0 + np.exp(-z))
    rng = np.random.default_rng(seed)
    if anc_rows.any() and anc_nonsampling_sd > 0.0:
        # the same seed's counts of survey rows whatever the clinic rows' error: it is drawn
        # from a generator of its own
        noise = np.random.default_rng([seed, 1]).normal(0.0, anc_nonsampling_sd, int(anc_rows.sum()))
        z = np.log(truth[anc_rows]) - np.log1p(-truth[anc_rows]) + noise
        truth[anc_rows] = 1.0 / (1.0 + np.exp(-z))
    counts = rng.binomial(table["n"].to_numpy(), truth)
    table["prevalence"] = counts / table["n"].to_numpy()
    table["true_prevalence"] = truth
    checked = read_data(table[["year", "sex", "age_min", "age_max", "prevalence", "n", "source"]],
                        parameters["year"].values)
    del checked  # the table must read back as valid data
    return table[["year", "sex", "age_min", "age_max", "prevalence", "n", "source", "true_prevalence"]]
