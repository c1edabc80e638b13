"""The figure of a fit: the observations with their 95 % intervals against the fitted
prevalence band, one panel per kind of observation, and the fitted incidence band."""

from __future__ import annotations

import math
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.ticker import PercentFormatter

from .data import data_interval
from .incidence import MODELS
from .observations import GROUP_COLUMNS, OBSERVATIONS

if TYPE_CHECKING:
    from .fitting import Fit

__all__ = ["fit_figure", "save_fit_figure"]

BAND, DATA, ANC = "#1f5a96", "#222222", "#7a3d8c"


def fit_figure(fit: Fit) -> Figure:
    groups = fit.groups
    n_panels = len(groups) + 1
    cols = min(3, n_panels)
    rows = math.ceil(n_panels / cols)
    fig = Figure(figsize=(4.6 * cols, 3.4 * rows), layout="constrained")
    FigureCanvasAgg(fig)
    years = fit.incidence["year"].values
    data = fit.data
    for k, g in enumerate(groups.itertuples(index=False)):
        ax = fig.add_subplot(rows, cols, k + 1)
        band = fit.prevalence.sel(group=k)
        ax.fill_between(years, band.sel(quantile=0.025), band.sel(quantile=0.975), color=BAND, alpha=0.25,
                        lw=0, label="fit, 95% interval")
        ax.plot(years, band.sel(quantile=0.5), color=BAND, lw=1.8, label="fit, median")
        mine = np.logical_and.reduce([(data[c] == getattr(g, c)).to_numpy() for c in GROUP_COLUMNS])
        rows_k = data[mine]
        lo, hi = data_interval(rows_k["prevalence"].to_numpy(float), rows_k["se"].to_numpy(float))
        p = rows_k["prevalence"].to_numpy(float)
        ax.errorbar(rows_k["year"], p, yerr=[p - lo, hi - p], fmt="o", ms=4, capsize=2,
                    color=ANC if g.source == "anc" else DATA, label="data, 95% interval")
        ax.set_title(OBSERVATIONS[g.source].label(g.sex, g.age_min, g.age_max), fontsize=10)
        ax.yaxis.set_major_formatter(PercentFormatter(1.0, decimals=None))
        ax.set_ylabel("HIV prevalence (%)")
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
        if k == 0:
            ax.legend(fontsize=8, loc="upper left")
    ax = fig.add_subplot(rows, cols, n_panels)
    q = np.quantile(fit.incidence.values, [0.025, 0.5, 0.975], axis=0)
    ax.fill_between(years, 1000 * q[0], 1000 * q[2], color=BAND, alpha=0.25, lw=0, label="95% interval")
    ax.plot(years, 1000 * q[1], color=BAND, lw=1.8, label="median")
    model = MODELS.get(fit.model)
    ax.set_title(f"fitted {model.description if model is not None else 'incidence'}", fontsize=10)
    ax.set_ylabel("infections per 1000 HIV-negative per year")
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    for k, axis in enumerate(fig.axes):
        if k + cols >= n_panels:  # nothing below it: the bottom panel of its column
            axis.set_xlabel("year")
    fig.suptitle(f"kestova fit: {fit.model} incidence, {fit.incidence.sizes['draw']} posterior draws, "
                 f"{len(data)} observations", fontsize=11)
    return fig


def save_fit_figure(fit: Fit, path: Path) -> Path:
    """Writes the figure of ``fit`` through a temporary file, in the format its name
    asks for (matplotlib's default without an extension)."""
    from ..data.files import write_atomically

    fig = fit_figure(fit)
    from matplotlib import rcParams

    fmt = path.suffix.lower().lstrip(".") or rcParams["savefig.format"]
    return write_atomically(path, lambda tmp: fig.savefig(tmp, dpi=110, format=fmt))
