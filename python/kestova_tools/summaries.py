"""Summaries of a batch of draws: the median and an interval of every indicator by
year, as a dataset and as a fan chart."""

from __future__ import annotations

import os
import warnings
from pathlib import Path

import numpy as np
import xarray as xr
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter, PercentFormatter

from .parameters import NETCDF_ENGINE, compressed
from .results import INDICATORS

__all__ = ["summarise", "save_summary", "fan_chart", "save_fan_chart", "STATS"]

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
        raise ValueError(f"interval must lie between 0 and 1, got {interval}")
    tail = (1.0 - interval) / 2.0
    quantiles = np.array([tail, 0.5, 1.0 - tail])
    ran = np.asarray([not e for e in batch["error"].values])
    names = [n for n in INDICATORS if n in batch]
    used = batch[names].isel(draw=np.flatnonzero(ran))
    if used.sizes["draw"] == 0:
        raise ValueError("no draw of the batch ran; there is nothing to summarise")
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
    """Writes a summary to a NetCDF-4 file and returns its path."""
    path = Path(path)
    summary.to_netcdf(path, engine=NETCDF_ENGINE, encoding=compressed(summary))
    return path


BAND, LINE = "#9ebfe0", "#1f5a96"

# (indicator, panel title, axis format)
PANELS: tuple[tuple[str, str, str], ...] = (
    ("plhiv", "People living with HIV", "thousands"),
    ("prevalence_15_49", "HIV prevalence, ages 15-49", "percent"),
    ("new_infections_adult", "New HIV infections, adults", "thousands"),
    ("hiv_deaths_adult", "HIV deaths, adults", "thousands"),
    ("art_coverage_adult", "Treatment coverage, adults", "percent"),
    ("vertical_transmission", "Vertical transmission rate", "percent"),
)


def fan_chart(summary: xr.Dataset, title: str | None = None,
              panels: tuple[tuple[str, str, str], ...] = PANELS) -> Figure:
    """Median lines and shaded intervals of the indicators in ``panels`` (each a tuple
    of indicator name, panel title and axis format: "thousands", "percent" or "plain").

    The figure is drawn on its own Agg canvas; the pyplot state and backend of the
    caller are left alone.
    """
    rows = (len(panels) + 2) // 3
    fig = Figure(figsize=(15, 4.1 * rows), layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(rows, 3, squeeze=False)
    years = summary["year"].values
    share = round(100 * float(summary.attrs.get("interval", 0.95)))
    for ax, (name, label, kind) in zip(axes.flat, panels):
        da = summary[name]
        lower, median, upper = (da.sel(stat=s).values for s in STATS)
        ax.fill_between(years, lower, upper, color=BAND, alpha=0.8, lw=0, label=f"{share}% interval")
        ax.plot(years, median, color=LINE, lw=2, label="median")
        ax.set_title(label)
        ax.set_xlim(years[0], years[-1])
        top = np.nanmax(upper) if np.isfinite(upper).any() else 1.0
        ax.set_ylim(0, 1.1 * top if top > 0 else 1.0)
        if kind == "percent":
            ax.yaxis.set_major_formatter(PercentFormatter(1.0, decimals=0 if top >= 0.05 else 1))
        elif kind == "thousands":
            ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v / 1e3:,.0f}k" if v else "0"))
        ax.grid(alpha=0.3)
    for ax in axes.flat[len(panels):]:
        ax.set_visible(False)
    for ax in axes[-1]:
        ax.set_xlabel("year")
    axes.flat[0].legend(loc="upper left", frameon=False)
    n, failed = summary.attrs.get("n_draws"), summary.attrs.get("n_failed", 0)
    heading = f"median and {share}% interval of {n} draws" + (f" ({failed} failed)" if failed else "")
    fig.suptitle(f"{title}\n{heading}" if title else heading, fontsize=13)
    return fig


def save_fan_chart(summary: xr.Dataset, path: str | os.PathLike[str], title: str | None = None,
                   dpi: int = 110) -> Path:
    """Draws :func:`fan_chart` and writes it as a PNG; returns the path."""
    path = Path(path)
    fan_chart(summary, title).savefig(path, dpi=dpi, format="png")
    return path
