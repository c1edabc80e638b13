"""Summaries of a batch of draws: the median and an interval of every indicator by
year, as a dataset and its file (the fan chart that shows them is
:mod:`kestova_tools.figures.fan_chart`)."""

from __future__ import annotations

import os
import warnings
from pathlib import Path

import numpy as np
import xarray as xr

from ..data.files import file_attrs
from ..data.netcdf import save_datasets
from ..errors import ArgumentError
from ..schema import INDICATORS

__all__ = ["summarise", "save_summary", "STATS"]

STATS = ("lower", "median", "upper")


def summarise(batch: xr.Dataset, interval: float = 0.95) -> xr.Dataset:
    """The median and the central ``interval`` (default 95 %) of every indicator by year,
    over the draws of ``batch`` that ran.

    Each indicator becomes a (stat, year) variable with ``stat`` = lower, median, upper
    (the quantiles (1 - interval) / 2, 0.5 and (1 + interval) / 2, linear interpolation
    between draws, ``quantile`` coordinate). A year in which no draw has a value (the
    flows of the first year) stays missing. The failed draws are carried along as a
    table on the ``failed_draw`` dimension (``failed_error`` and, for draws of a
    scenario, ``failed_sample``), and the attributes count the draws used and failed.
    """
    if not 0.0 < interval < 1.0:
        raise ArgumentError(f"interval must lie between 0 and 1, got {interval}")
    tail = (1.0 - interval) / 2.0
    quantiles = np.array([tail, 0.5, 1.0 - tail])
    ran = np.asarray([not e for e in batch["error"].values])
    names = [n for n in INDICATORS if n in batch]
    used = batch[names].isel(draw=np.flatnonzero(ran))
    if used.sizes["draw"] == 0:
        raise ArgumentError("no draw of the batch ran; there is nothing to summarise")
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "All-NaN slice encountered", RuntimeWarning)
        q = used.quantile(quantiles, dim="draw", skipna=True, keep_attrs=True)
    q = q.rename({"quantile": "stat"}).assign_coords(
        stat=list(STATS), quantile=("stat", quantiles)
    ).transpose("stat", "year")
    failed_draws = np.flatnonzero([bool(e) for e in batch["error"].values])
    failed = batch[[v for v in ("error", "sample") if v in batch]].isel(draw=failed_draws)
    failed = failed.rename({"draw": "failed_draw"})
    q["failed_error"] = failed["error"]
    if "sample" in failed:
        q["failed_sample"] = failed["sample"]
    q.attrs = {
        "interval": float(interval),
        "n_draws": int(used.sizes["draw"]),
        "n_failed": int(failed.sizes["failed_draw"]),
        **{k: batch.attrs[k] for k in ("seed", "title") if k in batch.attrs},
    }
    return q


def save_summary(summary: xr.Dataset, path: str | os.PathLike[str]) -> Path:
    """Writes a summary to a NetCDF-4 file (through a temporary file renamed into place)
    and returns its path."""
    return save_datasets(path, summary, file_attrs(summary.attrs, "kestova_tools.save_summary"))
