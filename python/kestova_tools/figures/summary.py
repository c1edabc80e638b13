"""The summary figure of a projection: population, people living with HIV and on
treatment, coverage, prevalence, incidence, infections, deaths and the indicators of
mother-to-child transmission over the years."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Literal

import numpy as np
import xarray as xr
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter

from ..data.files import figure_format, save_figure
from ..schema.display import display, tick_text

__all__ = ["summary_figure", "save_summary_figure"]

ADULT, CHILD, WOMEN, TOTAL = "#1f5a96", "#d0641c", "#7a3d8c", "#444444"


def _finite_top(values: np.ndarray) -> float:
    finite = values[np.isfinite(values)]
    top = float(finite.max()) if finite.size else 0.0
    return top if top > 0 else 1.0


def _panel(
    ax: Axes, ind: xr.Dataset, title: str, ylabel: str, scale: str,
    lines: tuple[tuple[str, str, str, str], ...], legend: Literal["upper left", "upper right"] = "upper left",
) -> None:
    """One axis: ``lines`` of (indicator, legend label, colour, line style), all of one
    quantity kind, shown as the display kind ``scale`` of :mod:`kestova_tools.schema.display`
    (the units of the command's table); ``ylabel`` names the units."""
    show = display(scale)
    years = ind["year"].values
    top = 0.0
    for name, label, color, style in lines:
        values = show.scale(np.asarray(ind[name].values, dtype=float))
        ax.plot(years, values, label=label, color=color, lw=2, ls=style)
        top = max(top, _finite_top(values))
    ax.set_title(title)
    ax.set_ylabel(ylabel)
    ax.set_ylim(0, 1.12 * top)
    ax.set_xlim(years[0], years[-1])
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: tick_text(v, top)))
    ax.grid(alpha=0.3)
    if len(lines) > 1:
        ax.legend(loc=legend, frameon=False)


def summary_figure(ind: xr.Dataset, title: str | None = None) -> Figure:
    """Ten panels of the indicators returned by :func:`kestova_tools.indicators`, one
    quantity kind per axis, each axis labelled with its units (those of the
    ``kestova-run`` table: millions and thousands of people, percentages, incidence per
    1000 per year, flows per year).

    The figure is drawn on its own Agg canvas; the pyplot state and backend of the
    caller are left alone.
    """
    fig = Figure(figsize=(20, 8.4), layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(2, 5)
    (pop, adults, kids, cover, prev), (incid, inf, deaths, births, mtct) = axes

    _panel(pop, ind, "Total population", "persons (millions)", "millions",
           (("total_population", "total population", TOTAL, "-"),))
    _panel(adults, ind, "Adults (15+) living with HIV", "persons (thousands)", "thousands",
           (("plhiv_adult", "living with HIV", ADULT, "-"), ("adults_on_art", "on treatment", ADULT, "--")))
    _panel(kids, ind, "Children (0-14) living with HIV", "persons (thousands)", "thousands",
           (("plhiv_child", "living with HIV", CHILD, "-"), ("children_on_art", "on treatment", CHILD, "--"),
            ("cotrimoxazole_need", "needing cotrimoxazole", CHILD, ":")))
    _panel(cover, ind, "Treatment coverage", "% of those living with HIV", "percent",
           (("art_coverage_adult", "adults", ADULT, "-"), ("art_coverage_child", "children", CHILD, "-")))
    _panel(prev, ind, "HIV prevalence, ages 15-49", "% of the population aged 15-49", "percent",
           (("prevalence_15_49", "prevalence 15-49", ADULT, "-"),))
    _panel(incid, ind, "HIV incidence, ages 15-49", "infections per 1000 HIV-negative per year", "per1000",
           (("incidence_15_49", "incidence 15-49", ADULT, "-"),))
    _panel(inf, ind, "New HIV infections per year", "infections per year (thousands)", "thousands",
           (("new_infections_adult", "adults (15+)", ADULT, "-"),
            ("new_infections_child", "children (0-14)", CHILD, "-")), legend="upper right")
    _panel(deaths, ind, "HIV deaths per year", "deaths per year (thousands)", "thousands",
           (("hiv_deaths_adult", "adults (15+)", ADULT, "-"), ("hiv_deaths_child", "children (0-14)", CHILD, "-")))
    _panel(births, ind, "Births to women living with HIV per year", "births per year (thousands)", "thousands",
           (("births_to_women_with_hiv", "births to women with HIV", WOMEN, "-"),))
    _panel(mtct, ind, "Vertical transmission", "% of births to women with HIV infected", "percent",
           (("vertical_transmission", "vertical transmission rate", WOMEN, "-"),))
    for ax in axes[-1]:
        ax.set_xlabel("year")
    if title:
        fig.suptitle(title, fontsize=14)
    return fig


def save_summary_figure(
    ind: xr.Dataset, path: str | os.PathLike[str], title: str | None = None, dpi: int = 110
) -> Path:
    """Draws :func:`summary_figure` and writes it in the format its file name asks for
    (.png, .pdf, .svg, ...; ValueError for another name) through a temporary file
    renamed into place; returns the path."""
    figure_format(path)  # refuse the name before drawing
    return save_figure(summary_figure(ind, title), path, dpi)
