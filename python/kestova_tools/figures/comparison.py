"""The figure of a comparison: for every indicator of a published series, the fit's
median and 95 % band by year with the published values (and their intervals) as
points."""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import Any

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter

from ..data.files import figure_format, save_figure
from ..schema import ESTIMATES
from ..schema.display import display, tick_text
from ..workflows.compare import estimates_table, read_published

__all__ = ["comparison_figure", "save_comparison_figure", "display_kind"]

BAND, LINE, PUBLISHED, OUTSIDE = "#9ebfe0", "#1f5a96", "#222222", "#c0392b"


def display_kind(name: str) -> str:
    """How estimate ``name`` is shown on an axis (a kind of :mod:`kestova_tools.schema.display`)."""
    units = ESTIMATES[name][1]
    if units == "fraction":
        return "percent"
    if units == "per year":
        return "per1000"
    return "millions" if name == "total_population" else "thousands"


def comparison_figure(estimates: Any, published: Any, title: str | None = None) -> Figure:
    """One panel an indicator of ``published`` (in the order of
    :data:`~kestova_tools.schema.ESTIMATES`): the fitted median and 95 % band of
    ``estimates`` (a fit or its :meth:`~kestova_tools.Fit.estimates`), and the published
    values, with their intervals where given, black inside the fitted band and red
    outside it. Drawn on its own Agg canvas."""
    table = estimates_table(estimates)
    given = read_published(published, table["year"].to_numpy())
    names = [n for n in ESTIMATES if n in set(given["indicator"])]
    cols = min(3, len(names))
    rows = math.ceil(len(names) / cols)
    fig = Figure(figsize=(4.8 * cols, 3.5 * rows), layout="constrained")
    FigureCanvasAgg(fig)
    for k, name in enumerate(names):
        ax = fig.add_subplot(rows, cols, k + 1)
        show = display(display_kind(name))
        series = table[table["indicator"] == name].sort_values("year")
        years = series["year"].to_numpy()
        lower, median, upper = (show.scale(series[c].to_numpy(float)) for c in ("lower", "median", "upper"))
        ax.fill_between(years, lower, upper, color=BAND, alpha=0.8, lw=0, label="fit, 95% interval")
        ax.plot(years, median, color=LINE, lw=1.8, label="fit, median")
        points = given[given["indicator"] == name].merge(series, on="year", suffixes=("", "_fit"))
        value = show.scale(points["value"].to_numpy(float))
        inside = (points["value"] >= points["lower_fit"]) & (points["value"] <= points["upper_fit"])
        has = np.isfinite(points["lower"].to_numpy(float))
        err = np.vstack([value - show.scale(points["lower"].to_numpy(float)),
                         show.scale(points["upper"].to_numpy(float)) - value])
        err[:, ~has] = 0.0
        for mask, colour, label in ((inside.to_numpy(), PUBLISHED, "published"),
                                    (~inside.to_numpy(), OUTSIDE, "published, outside the band")):
            if mask.any():
                ax.errorbar(points["year"].to_numpy()[mask], value[mask], yerr=err[:, mask], fmt="o", ms=4,
                            capsize=2, color=colour, label=label, zorder=3)
        top = float(np.nanmax(np.concatenate([upper, value + err[1]])))
        top = top if math.isfinite(top) and top > 0 else 1.0
        ax.set_ylim(0, 1.1 * top)
        ax.set_xlim(years[0] - 0.8, years[-1] + 0.8)  # the points of the first and last years whole
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _, top=top: tick_text(v, top)))
        ax.set_title(ESTIMATES[name][0], fontsize=10)
        ax.set_ylabel(show.axis_label(ESTIMATES[name][1]), fontsize=9)
        ax.grid(alpha=0.3)
        if k + cols >= len(names):
            ax.set_xlabel("year")
        if k == 0:
            ax.legend(fontsize=8, loc="upper left", frameon=False)
    fig.suptitle(title or "fitted estimates (median, 95% interval) against published values", fontsize=11)
    return fig


def save_comparison_figure(estimates: Any, published: Any, path: str | os.PathLike[str],
                           title: str | None = None, dpi: int = 110) -> Path:
    """Draws :func:`comparison_figure` and writes it in the format its file name asks for,
    through a temporary file renamed into place; returns the path."""
    figure_format(path)
    return save_figure(comparison_figure(estimates, published, title), path, dpi)
