"""The summary figure of a projection: population, prevalence, infections, deaths,
treatment and the child indicators over the years."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import xarray as xr
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter, PercentFormatter

__all__ = ["summary_figure", "save_summary_figure"]

ADULT, CHILD, WOMEN = "#1f5a96", "#d0641c", "#7a3d8c"


def _thousands(ax: Axes) -> None:
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v / 1e3:,.0f}k" if v else "0"))


def _top(ind: xr.Dataset, *names: str) -> float:
    """The largest finite value of the named indicators (1 when there is none)."""
    top = max(float(np.nanmax(np.where(np.isfinite(ind[n].values), ind[n].values, np.nan), initial=0.0))
              for n in names)
    return top if top > 0 else 1.0


def _line(ax: Axes, ind: xr.Dataset, name: str, label: str, color: str, **kw: object) -> None:
    ax.plot(ind["year"].values, ind[name].values, label=label, color=color, lw=2, **kw)  # type: ignore[arg-type]


def summary_figure(ind: xr.Dataset, title: str | None = None) -> Figure:
    """Six panels of the indicators returned by :func:`kestova_tools.indicators`.

    The figure is drawn on its own Agg canvas; the pyplot state and backend of the
    caller are left alone.
    """
    fig = Figure(figsize=(15, 8.2), layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(2, 3)
    (pop, prev, inf), (deaths, art, kids) = axes

    pop.plot(ind["year"], ind["total_population"] / 1e6, color="#444444", lw=2, label="total population")
    pop.set_ylabel("population (millions)")
    plhiv = pop.twinx()
    plhiv.plot(ind["year"], ind["plhiv"] / 1e3, color=ADULT, lw=2, label="people living with HIV")
    plhiv.set_ylabel("living with HIV (thousands)", color=ADULT)
    plhiv.set_ylim(bottom=0)
    pop.set_ylim(bottom=0)
    pop.set_title("Population")
    handles = pop.get_legend_handles_labels()[0] + plhiv.get_legend_handles_labels()[0]
    pop.legend(handles=handles, loc="upper left", frameon=False)

    _line(prev, ind, "prevalence_15_49", "prevalence 15-49", ADULT)
    _line(prev, ind, "incidence_15_49", "incidence 15-49 (per year)", ADULT, ls="--")
    prev.yaxis.set_major_formatter(PercentFormatter(1.0))
    prev.set_title("Adult prevalence and incidence")
    prev.set_ylim(0, 1.3 * _top(ind, "prevalence_15_49", "incidence_15_49"))
    prev.legend(loc="upper right", frameon=False)

    _line(inf, ind, "new_infections_adult", "adults (15+)", ADULT)
    _line(inf, ind, "new_infections_child", "children (0-14)", CHILD)
    _thousands(inf)
    inf.set_title("New HIV infections per year")
    inf.legend(loc="upper right", frameon=False)

    _line(deaths, ind, "hiv_deaths_adult", "adults (15+)", ADULT)
    _line(deaths, ind, "hiv_deaths_child", "children (0-14)", CHILD)
    _thousands(deaths)
    deaths.set_title("HIV deaths per year")
    deaths.legend(loc="upper right", frameon=False)

    _line(art, ind, "art_coverage_adult", "coverage, adults", ADULT)
    _line(art, ind, "art_coverage_child", "coverage, children", CHILD)
    art.yaxis.set_major_formatter(PercentFormatter(1.0, decimals=0))
    art.set_ylim(0, 1)
    art.set_ylabel("share of people living with HIV on treatment")
    on_art = art.twinx()
    on_art.plot(ind["year"], ind["adults_on_art"], color=ADULT, lw=1.2, ls=":", label="adults on treatment")
    on_art.plot(ind["year"], ind["children_on_art"], color=CHILD, lw=1.2, ls=":", label="children on treatment")
    _thousands(on_art)
    on_art.set_ylim(bottom=0)
    on_art.set_ylabel("people on treatment (dotted)")
    art.set_title("Treatment")
    handles = art.get_legend_handles_labels()[0] + on_art.get_legend_handles_labels()[0]
    art.legend(handles=handles, loc="upper left", frameon=False)

    _line(kids, ind, "births_to_women_with_hiv", "births to women with HIV", WOMEN)
    _line(kids, ind, "cotrimoxazole_need", "children needing cotrimoxazole", CHILD, ls="--")
    _thousands(kids)
    kids.set_ylim(0, 1.5 * _top(ind, "births_to_women_with_hiv", "cotrimoxazole_need"))
    mtct = kids.twinx()
    mtct.plot(ind["year"], ind["vertical_transmission"], color="#2e7d32", lw=2, label="vertical transmission rate")
    mtct.yaxis.set_major_formatter(PercentFormatter(1.0, decimals=0))
    mtct.set_ylim(0, 1.5 * _top(ind, "vertical_transmission"))
    mtct.set_ylabel("vertical transmission rate", color="#2e7d32")
    kids.set_title("Children")
    handles = kids.get_legend_handles_labels()[0] + mtct.get_legend_handles_labels()[0]
    kids.legend(handles=handles, loc="upper right", frameon=False)

    years = ind["year"].values
    for ax in axes.flat:
        ax.set_xlim(years[0], years[-1])
        ax.grid(alpha=0.3)
        if ax not in (pop, prev, art, kids):
            ax.set_ylim(bottom=0)
    for ax in (deaths, art, kids):
        ax.set_xlabel("year")
    if title:
        fig.suptitle(title, fontsize=14)
    return fig


def save_summary_figure(
    ind: xr.Dataset, path: str | os.PathLike[str], title: str | None = None, dpi: int = 110
) -> Path:
    """Draws :func:`summary_figure` and writes it as a PNG; returns the path."""
    path = Path(path)
    summary_figure(ind, title).savefig(path, dpi=dpi, format="png")
    return path
