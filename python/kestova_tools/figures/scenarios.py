"""The figure of a comparison of scenarios: each scenario's median and 95 % band over
the draws of new infections, HIV deaths, people living with HIV, people on treatment,
prevalence 15-49 and adult treatment coverage."""

from __future__ import annotations

import os
import warnings
from pathlib import Path

import numpy as np
import xarray as xr
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter, MaxNLocator

from ..data.files import figure_format, save_figure
from ..schema.display import display, tick_text

__all__ = ["scenario_figure", "save_scenario_figure"]

COLOURS = ("#444444", "#1f5a96", "#d0641c", "#3a8a3a", "#7a3d8c", "#b5332e", "#2a9d9d", "#8c6d1f")

# panel: (title, the indicators summed, display kind, axis units)
PANELS: tuple[tuple[str, tuple[str, ...], str, str], ...] = (
    ("New HIV infections, all ages", ("new_infections",), "thousands", "per year"),
    ("HIV deaths, all ages", ("hiv_deaths",), "thousands", "per year"),
    ("People living with HIV", ("plhiv",), "millions", "persons"),
    ("People on treatment", ("adults_on_art", "children_on_art"), "millions", "persons"),
    ("HIV prevalence, ages 15-49", ("prevalence_15_49",), "percent", ""),
    ("Treatment coverage, adults", ("art_coverage_adult",), "percent", ""),
)


def scenario_figure(results: xr.Dataset, title: str | None = None,
                    period: tuple[int, int] | None = None) -> Figure:
    """Six panels of :attr:`~kestova_tools.workflows.scenarios.ScenarioComparison.results`:
    every scenario's median (line) and 95 % band over the draws (shaded), from ten
    years before ``period`` (the years the averted numbers sum over, marked) on."""
    fig = Figure(figsize=(14, 8.5), layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(2, 3).ravel()
    years = np.asarray(results["year"].values)
    start = years[0] if period is None else max(years[0] + 1, period[0] - 10)
    shown = years >= start
    names = [str(s) for s in results["scenario"].values]
    for ax, (label, parts, kind, units) in zip(axes, PANELS):
        show = display(kind)
        values = np.sum([np.asarray(results[p].values, dtype=float) for p in parts], axis=0)  # (scenario, draw, year)
        top = 0.0
        for k in [*range(1, len(names)), 0]:  # the baseline drawn last, over the alternatives
            name = names[k]
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                lo, mid, hi = show.scale(np.nanquantile(values[k][:, shown], (0.025, 0.5, 0.975), axis=0))
            colour = COLOURS[k % len(COLOURS)]
            ax.fill_between(years[shown], lo, hi, color=colour, alpha=0.18, lw=0)
            ax.plot(years[shown], mid, color=colour, lw=2, ls="-" if k else "--", label=name)
            finite = hi[np.isfinite(hi)]
            top = max(top, float(finite.max()) if finite.size else 0.0)
        top = top if top > 0 else 1.0
        if period is not None:
            ax.axvspan(period[0] - 0.5, period[1] + 0.5, color="#cccccc", alpha=0.25, lw=0)
        ax.set_title(label)
        ax.set_ylabel(show.axis_label(units))
        ax.set_ylim(0, 1.1 * top)
        ax.set_xlim(years[shown][0], years[shown][-1])
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _, top=top: tick_text(v, top)))
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.grid(alpha=0.3)
    handles, labels = axes[0].get_legend_handles_labels()
    order = sorted(range(len(labels)), key=lambda i: names.index(labels[i]))
    axes[0].legend([handles[i] for i in order], [labels[i] for i in order], loc="best", frameon=False, fontsize=9)
    note = str(results.attrs.get("incidence", ""))
    if note:
        fig.supxlabel(f"Lines: medians; bands: 95 % of the draws; shaded: the years summed. Incidence {note}.",
                      fontsize=8)
    if title:
        fig.suptitle(title, fontsize=14)
    return fig


def save_scenario_figure(results: xr.Dataset, path: str | os.PathLike[str], title: str | None = None,
                         period: tuple[int, int] | None = None, dpi: int = 110) -> Path:
    """Draws :func:`scenario_figure` and writes it in the format its file name asks for
    (ValueError for another name), through a temporary file; returns the path."""
    figure_format(path)
    return save_figure(scenario_figure(results, title, period), path, dpi)
