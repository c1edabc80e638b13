"""The fan chart of a batch summary: the median line and shaded interval of the main
indicators by year, one indicator per axis."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import xarray as xr
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter

from ..data.files import figure_format, save_figure
from ..schema import INDICATORS
from ..schema.display import display, tick_text
from ..workflows.summaries import STATS

__all__ = ["fan_chart", "save_fan_chart", "axis_label", "PANELS"]

BAND, LINE = "#9ebfe0", "#1f5a96"

# (indicator, panel title, display kind of kestova_tools.schema.display): "thousands",
# "millions", "percent", "per1000" (a rate per year shown per 1000) or "plain"; the axis
# label gives the units, those of the kestova-run table.
PANELS: tuple[tuple[str, str, str], ...] = (
    ("plhiv", "People living with HIV", "thousands"),
    ("prevalence_15_49", "HIV prevalence, ages 15-49", "percent"),
    ("incidence_15_49", "HIV incidence, ages 15-49", "per1000"),
    ("new_infections_adult", "New HIV infections per year, adults", "thousands"),
    ("hiv_deaths_adult", "HIV deaths per year, adults", "thousands"),
    ("art_coverage_adult", "Treatment coverage, adults", "percent"),
)


def axis_label(name: str, kind: str) -> str:
    """The y-axis label of indicator ``name`` shown as ``kind``: its units, scaled."""
    return display(kind).axis_label(INDICATORS[name][1] if name in INDICATORS else "")


def fan_chart(summary: xr.Dataset, title: str | None = None,
              panels: tuple[tuple[str, str, str], ...] = PANELS) -> Figure:
    """Median lines and shaded intervals of the indicators in ``panels`` (each a tuple
    of indicator name, panel title and axis format: "thousands", "millions", "percent",
    "per1000" or "plain"), one indicator per axis, each axis labelled with its units.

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
        show = display(kind)
        da = summary[name]
        lower, median, upper = (show.scale(np.asarray(da.sel(stat=s).values, dtype=float)) for s in STATS)
        ax.fill_between(years, lower, upper, color=BAND, alpha=0.8, lw=0, label=f"{share}% interval")
        ax.plot(years, median, color=LINE, lw=2, label="median")
        ax.set_title(label)
        ax.set_ylabel(axis_label(name, kind))
        ax.set_xlim(years[0], years[-1])
        top = float(np.nanmax(upper)) if np.isfinite(upper).any() else 1.0
        ax.set_ylim(0, 1.1 * top if top > 0 else 1.0)
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _, top=top: tick_text(v, top)))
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
    """Draws :func:`fan_chart` and writes it in the format its file name asks for
    (.png, .pdf, .svg, ...; ValueError for another name) through a temporary file
    renamed into place; returns the path."""
    figure_format(path)  # refuse the name before drawing
    return save_figure(fan_chart(summary, title), path, dpi)
