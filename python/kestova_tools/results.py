"""Running a labelled parameter set, the results as an ``xarray.Dataset`` and the
indicators that modellers report."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import xarray as xr

import kestova

from ._schema import DIMS, STATE_DESCRIPTIONS, STATE_DIMS, coords_for
from .parameters import NETCDF_ENGINE, compressed, to_parameters

__all__ = ["run", "results_dataset", "indicators", "save_results", "INDICATORS"]

# name: (long name, units)
INDICATORS: dict[str, tuple[str, str]] = {
    "total_population": ("total population", "persons"),
    "plhiv": ("people living with HIV", "persons"),
    "plhiv_adult": ("adults (15+) living with HIV", "persons"),
    "plhiv_child": ("children (0-14) living with HIV", "persons"),
    "prevalence_15_49": ("HIV prevalence, ages 15-49", "fraction"),
    "new_infections_adult": ("new HIV infections, adults (15+)", "persons per year"),
    "new_infections_child": ("new HIV infections, children (0-14)", "persons per year"),
    "incidence_15_49": ("HIV incidence, ages 15-49, per HIV-negative person", "per year"),
    "hiv_deaths_adult": ("HIV deaths, adults (15+)", "persons per year"),
    "hiv_deaths_child": ("HIV deaths, children (0-14)", "persons per year"),
    "adults_on_art": ("adults on treatment", "persons"),
    "children_on_art": ("children on treatment", "persons"),
    "art_coverage_adult": ("treatment coverage of adults living with HIV", "fraction"),
    "art_coverage_child": ("treatment coverage of children living with HIV", "fraction"),
    "births_to_women_with_hiv": ("births to women living with HIV", "births per year"),
    "vertical_transmission": ("vertical (mother-to-child) transmission rate", "fraction"),
    "cotrimoxazole_need": ("children needing cotrimoxazole", "persons"),
}

FLOW_INDICATORS = (
    "new_infections_adult", "new_infections_child", "incidence_15_49", "hiv_deaths_adult",
    "hiv_deaths_child", "births_to_women_with_hiv", "vertical_transmission", "cotrimoxazole_need",
)


def results_dataset(outputs: dict[str, np.ndarray], years: np.ndarray) -> xr.Dataset:
    """Labels the 26 arrays of a ``run_model_cpp`` result saved at every step of ``years``."""
    years = np.asarray(years, dtype=np.int32)
    data_vars = {}
    used: set[str] = set()
    for name, dims in STATE_DIMS.items():
        array = outputs[name]
        if array.shape[-1] != years.size:
            raise ValueError(f"output '{name}' has {array.shape[-1]} saved steps, expected {years.size}")
        data_vars[name] = xr.Variable(dims + ("year",), array, attrs={"description": STATE_DESCRIPTIONS[name]})
        used.update(dims)
    ds = xr.Dataset(data_vars, coords=coords_for(tuple(d for d in DIMS if d in used) + ("year",), years))
    ds.attrs["note"] = (
        "year = end of the projected year (mid-year); the first year is the initial state, "
        "whose flows are zero"
    )
    return ds


def run(parameters: xr.Dataset) -> xr.Dataset:
    """Projects a labelled parameter set over all its years and labels the results."""
    params = to_parameters(parameters)
    years = np.asarray(parameters["year"].values)
    outputs = kestova.run_model_cpp(params, int(years.size), list(range(years.size)))
    ds = results_dataset(outputs, years)
    ds.attrs.update({k: v for k, v in parameters.attrs.items() if k in ("title",)})
    return ds


def _nosocomial_added(parameters: xr.Dataset | None, years: xr.DataArray) -> xr.DataArray:
    """Nosocomial infections the model added in each year (only after treatment starts)."""
    if parameters is None:
        return xr.zeros_like(years, dtype=float)
    step = np.arange(years.size)
    added = parameters["hc_nosocomial"].values * (step > int(parameters["ts_art_start"].values))
    return xr.DataArray(np.maximum(added, 0.0), coords={"year": years.values}, dims="year")


def indicators(results: xr.Dataset, parameters: xr.Dataset | None = None) -> xr.Dataset:
    """The yearly indicators of a results dataset.

    Flow indicators (infections, deaths, births, vertical transmission, cotrimoxazole
    need) are missing (NaN) in the first year, the initial state, in which nothing has
    been projected. Incidence 15-49 divides the year's infections at ages 15-49 by the
    HIV-negative population of those ages at the start of the year. Child HIV deaths
    are the deaths of the child model (untreated and on treatment). The vertical
    transmission rate divides the infections of children aged 0-4 of the year, less
    the nosocomial infections of ``parameters`` (when given), by the births to women
    living with HIV.
    """
    r = results
    adult = {"age": slice(15, 80)}
    child = {"age": slice(0, 14)}
    ages15_49 = {"age": slice(15, 49)}
    pop = r["p_total_pop"]

    def total(name: str, **sel: slice) -> xr.DataArray:
        da = r[name].sel(sel) if sel else r[name]
        return da.sum([d for d in da.dims if d != "year"])

    out: dict[str, xr.DataArray] = {}
    out["total_population"] = pop.sum(("age", "sex"))
    plhiv_15_49 = total("h_hiv_adult", adult_age=slice(15, 49)) + total("h_art_adult", adult_age=slice(15, 49))
    out["plhiv_adult"] = total("h_hiv_adult") + total("h_art_adult")
    out["plhiv_child"] = sum(
        (total(n) for n in ("hc1_hiv_pop", "hc2_hiv_pop", "hc1_art_pop", "hc2_art_pop")),
        xr.zeros_like(out["total_population"]),
    )
    out["plhiv"] = out["plhiv_adult"] + out["plhiv_child"]
    out["prevalence_15_49"] = plhiv_15_49 / pop.sel(ages15_49).sum(("age", "sex"))
    infections = r["p_infections"]
    out["new_infections_adult"] = infections.sel(adult).sum(("age", "sex"))
    out["new_infections_child"] = infections.sel(child).sum(("age", "sex"))
    negative_start = (pop - r["p_hiv_pop"]).sel(ages15_49).sum(("age", "sex")).shift(year=1)
    out["incidence_15_49"] = infections.sel(ages15_49).sum(("age", "sex")) / negative_start
    out["hiv_deaths_adult"] = r["p_hiv_deaths"].sel(adult).sum(("age", "sex"))
    out["hiv_deaths_child"] = sum(
        (total(n) for n in ("hc1_noart_aids_deaths", "hc2_noart_aids_deaths",
                            "hc1_art_aids_deaths", "hc2_art_aids_deaths")),
        xr.zeros_like(out["total_population"]),
    )
    out["adults_on_art"] = total("h_art_adult")
    out["children_on_art"] = total("hc1_art_pop") + total("hc2_art_pop")
    out["art_coverage_adult"] = out["adults_on_art"] / out["plhiv_adult"]
    out["art_coverage_child"] = out["children_on_art"] / out["plhiv_child"]
    out["births_to_women_with_hiv"] = r["hiv_births"]
    vertical = infections.sel(age=slice(0, 4)).sum(("age", "sex")) - _nosocomial_added(parameters, r["year"])
    out["vertical_transmission"] = vertical / r["hiv_births"]
    out["cotrimoxazole_need"] = r["ctx_need"]

    with np.errstate(divide="ignore", invalid="ignore"):
        ds = xr.Dataset({k: v.astype(float) for k, v in out.items()})
    first = {"year": ds["year"].values[0]}
    for name in FLOW_INDICATORS:
        ds[name].loc[first] = np.nan
    for name, (long_name, units) in INDICATORS.items():
        ds[name].attrs.update({"long_name": long_name, "units": units})
    return ds.drop_vars([c for c in ds.coords if c != "year"])


def save_results(
    results: xr.Dataset, path: str | os.PathLike[str], indicator_set: xr.Dataset | None = None
) -> Path:
    """Writes the results (and, when given, their indicators) to one NetCDF-4 file."""
    ds = results if indicator_set is None else xr.merge([results, indicator_set], combine_attrs="override")
    path = Path(path)
    ds.to_netcdf(path, engine=NETCDF_ENGINE, encoding=compressed(ds))
    return path
