"""The summary figure and the fan chart: one quantity kind per axis, every axis labelled
with its units, the units of the command's table."""

import numpy as np
import pytest

import kestova_tools as kt
from kestova_tools.workflows import batch
from kestova_tools.figures.summary import save_summary_figure, summary_figure
from kestova_tools.figures.fan_chart import fan_chart
from kestova_tools.workflows.summaries import summarise


@pytest.fixture(scope="module")
def ind():
    params = kt.default_scenario()
    return kt.indicators(kt.run(params), params)


def _axis(fig, title):
    return next(ax for ax in fig.axes if ax.get_title() == title)


def test_summary_figure_has_one_labelled_y_axis_per_panel(ind):
    fig = summary_figure(ind, "t")
    assert len(fig.axes) == 10  # no twin axes
    for ax in fig.axes:
        assert ax.get_ylabel(), ax.get_title()
    flows = [ax for ax in fig.axes if "per year" in ax.get_title()]
    assert len(flows) == 3 and all("per year" in ax.get_ylabel() for ax in flows)


@pytest.mark.parametrize("title, line, indicator, factor", [
    ("HIV incidence, ages 15-49", 0, "incidence_15_49", 1000.0),  # per 1000 per year, as the table
    ("HIV prevalence, ages 15-49", 0, "prevalence_15_49", 100.0),
    ("Total population", 0, "total_population", 1e-6),
    ("Children (0-14) living with HIV", 2, "cotrimoxazole_need", 1e-3),  # a count among counts
    ("Births to women living with HIV per year", 0, "births_to_women_with_hiv", 1e-3),
])
def test_summary_figure_draws_each_indicator_in_the_units_of_the_table(ind, title, line, indicator, factor):
    ax = _axis(summary_figure(ind), title)
    np.testing.assert_allclose(ax.get_lines()[line].get_ydata(), ind[indicator].values * factor)


def test_fan_chart_axes_say_their_units_and_flows_say_per_year():
    summary = summarise(batch.run_draws(n_draws=4, workers=0, progress=False, warn=False))
    fig = fan_chart(summary, "t")
    visible = [ax for ax in fig.axes if ax.get_visible()]
    labels = {ax.get_title(): ax.get_ylabel() for ax in visible}
    assert labels["HIV incidence, ages 15-49"] == "per 1000 per year"
    assert labels["New HIV infections per year, adults"] == "persons per year (thousands)"
    assert labels["People living with HIV"] == "persons (thousands)"
    assert all(labels.values())
    ax = _axis(fig, "HIV incidence, ages 15-49")
    np.testing.assert_allclose(ax.get_lines()[0].get_ydata(),
                               summary["incidence_15_49"].sel(stat="median").values * 1000.0)


@pytest.mark.parametrize("name, magic", [("f.pdf", b"%PDF"), ("f.svg", b"<?xml"), ("F.JPG", b"\xff\xd8\xff"),
                                         ("f.png", b"\x89PNG")])
def test_figures_are_written_in_the_format_their_name_asks_for(ind, tmp_path, name, magic):
    assert save_summary_figure(ind, tmp_path / name) == tmp_path / name
    assert (tmp_path / name).read_bytes().startswith(magic)
    assert [p.name for p in tmp_path.iterdir()] == [name]  # no temporary left


def test_a_figure_name_of_no_format_is_refused_before_anything_is_written(ind, tmp_path):
    with pytest.raises(ValueError, match=r"'\.docx' is not a figure format"):
        save_summary_figure(ind, tmp_path / "f.docx")
    assert list(tmp_path.iterdir()) == []


# one display table for the command lines' tables and the figures' axes
DISPLAY_CASES = [
    ("millions", 12_345_678.0, "12.35", "persons (millions)"),
    ("thousands", 1_234_567.0, "1,234.6", "persons (thousands)"),
    ("percent", 0.1234, "12.3%", "%"),
    ("per1000", 0.004567, "4.57", "per 1000 persons"),
    ("thousands", float("nan"), "-", "persons (thousands)"),
]


@pytest.mark.parametrize("kind, value, cell, label", DISPLAY_CASES)
def test_a_display_kind_gives_the_table_cell_and_the_axis_label(kind, value, cell, label):
    from kestova_tools.schema.display import display

    assert display(kind).cell(value) == cell
    assert display(kind).axis_label("persons") == label


def test_an_unknown_display_kind_is_refused_by_the_figure():
    batch_summary = summarise(batch.run_draws(kt.default_scenario(), 2, workers=0, warn=False))
    with pytest.raises(ValueError, match="unknown display kind 'ppm'.*millions, thousands, percent"):
        fan_chart(batch_summary, panels=(("plhiv", "People living with HIV", "ppm"),))
