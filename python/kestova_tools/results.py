"""Running a labelled parameter set, the results as an ``xarray.Dataset`` and the
indicators that modellers report."""

from __future__ import annotations

import os
import warnings
from collections.abc import Mapping
from pathlib import Path

import numpy as np
import xarray as xr

import kestova

from ._files import file_attrs, kestova_version, write_atomically
from ._indicators import FLOW_INDICATORS, INDICATORS, indicator_arrays  # noqa: F401  (FLOW_INDICATORS: as before)
from ._schema import DIMS, FLOW_STATES, STATE_DIMS, coords_for, state_attrs
from .parameters import NETCDF_ENGINE, compressed, to_parameters

__all__ = [
    "run", "results_dataset", "indicators", "save_results", "stock_problem", "warn_stocks",
    "ResultWarning", "INDICATORS",
]

_COORDINATES: dict[tuple[tuple[str, ...], bytes], xr.Coordinates] = {}
_COORDINATES_KEPT = 8


def _coordinates(dims: tuple[str, ...], years: np.ndarray) -> xr.Coordinates:
    """The coordinates of :func:`coords_for`, with their indexes: built once for a set
    of dimensions and years (building the indexes costs more than the rest of a results
    dataset) and handed out as shallow copies, so that no two datasets share a
    coordinate variable or its attributes (the label arrays they share are read-only)."""
    key = (dims, np.asarray(years, dtype=np.int32).tobytes())
    coords = _COORDINATES.get(key)
    if coords is None:
        if len(_COORDINATES) >= _COORDINATES_KEPT:
            _COORDINATES.pop(next(iter(_COORDINATES)))
        coords = xr.Coordinates(coords_for(dims, years))
        for name, var in coords.variables.items():
            if name not in coords.xindexes:  # the label coordinates: shared, so read-only
                var.values.flags.writeable = False
        _COORDINATES[key] = coords
    return coords.copy(deep=False)


class ResultWarning(UserWarning):
    """Issued after a run whose results hold an impossible stock (a negative or
    non-finite number of people): inputs that are valid one by one but extreme together,
    for instance more emigrants than people."""


NEGATIVE_TOLERANCE = 1e-6  # persons: a stock this little below zero is rounding


def stock_problem(outputs: Mapping[str, np.ndarray], years: np.ndarray | None = None) -> str | None:
    """One line naming the first state array (in result order) that holds a negative
    (below -1e-6 persons) or non-finite stock, the first year in which it does and
    the first such cell of that year; None when every stock is a number of people.

    ``outputs``: the raw arrays of ``kestova.run_model_cpp``, saved steps last;
    ``years``: the calendar year of each saved step (default: the step numbers)."""
    for name, dims in STATE_DIMS.items():
        if name in FLOW_STATES or name == "ctx_mean" or name not in outputs:
            continue
        array = np.asarray(outputs[name])
        # two reductions and no temporary array in the usual case (every cell fine): the
        # minimum is NaN when a cell is, the sum not finite when a cell is infinite
        if array.min() >= -NEGATIVE_TOLERANCE and np.isfinite(array.sum()):
            continue
        bad = ~(np.isfinite(array) & (array >= -NEGATIVE_TOLERANCE))
        if not bad.any():  # finite cells whose sum overflows
            continue
        by_step = bad.reshape(-1, array.shape[-1], order="F")
        step = int(np.flatnonzero(by_step.any(axis=0))[0])
        cell = int(np.flatnonzero(by_step[:, step])[0])
        value = float(array[..., step].reshape(-1, order="F")[cell])
        index = np.unravel_index(cell, array.shape[:-1], order="F")
        where = ", ".join(f"{d}={_label(d, int(i))}" for d, i in zip(dims, index))
        year = int(years[step]) if years is not None else step
        what = "a negative" if np.isfinite(value) else "a non-finite"
        return (
            f"result '{name}' holds {what} stock, first in {year} at {where or 'its only cell'} "
            f"({value:.6g}): inputs valid one by one but extreme together (e.g. more emigrants "
            f"than people)"
        )
    return None


def _label(dim: str, i: int) -> object:
    values = DIMS[dim].values
    return values[i] if values is not None else i


def warn_stocks(outputs: Mapping[str, np.ndarray], years: np.ndarray | None = None) -> None:
    """Issues a :class:`ResultWarning` with :func:`stock_problem`'s line, if any."""
    problem = stock_problem(outputs, years)
    if problem is not None:
        warnings.warn(problem, ResultWarning, stacklevel=3)


def results_dataset(outputs: dict[str, np.ndarray], years: np.ndarray) -> xr.Dataset:
    """Labels the 26 arrays of a ``run_model_cpp`` result saved at every step of ``years``."""
    years = np.asarray(years, dtype=np.int32)
    data_vars = {}
    used: set[str] = set()
    for name, dims in STATE_DIMS.items():
        array = outputs[name]
        if array.shape[-1] != years.size:
            raise ValueError(f"output '{name}' has {array.shape[-1]} saved steps, expected {years.size}")
        data_vars[name] = xr.Variable(dims + ("year",), array, attrs=state_attrs(name))
        used.update(dims)
    ds = xr.Dataset(data_vars, coords=_coordinates(tuple(d for d in DIMS if d in used) + ("year",), years))
    ds.attrs["note"] = RESULTS_NOTE
    return ds


RESULTS_NOTE = (
    "year: the calendar year of each time step; stocks are counts at the end of the projected "
    "year, flows count the events during it. The first year is the initial state: nothing has "
    "been projected in it, so its flows in the state arrays are zero and the flow indicators "
    "are missing (NaN)."
)


def run(parameters: xr.Dataset) -> xr.Dataset:
    """Projects a labelled parameter set over all its years and labels the results."""
    params = to_parameters(parameters)
    years = np.asarray(parameters.variables["year"].values)
    outputs = kestova.run_model_cpp(params, int(years.size), list(range(years.size)))
    warn_stocks(outputs, years)
    ds = results_dataset(outputs, years)
    ds.attrs.update({k: v for k, v in parameters.attrs.items() if k in ("title",)})
    return ds


def indicators(results: xr.Dataset, parameters: xr.Dataset | None = None) -> xr.Dataset:
    """The yearly indicators of a results dataset, each a ``year`` variable with its
    own ``long_name`` and ``units`` (:data:`INDICATORS`).

    The first year of ``results`` is taken as the initial state (time step 0), as
    :func:`run` gives it: its flow indicators (infections, deaths, births, vertical
    transmission, cotrimoxazole need) are missing (NaN), nothing having been
    projected. Incidence 15-49 divides the year's infections at ages 15-49 by the
    HIV-negative population of those ages at the start of the year. Child HIV deaths
    are the deaths of the child model (untreated and on treatment). The vertical
    transmission rate divides the infections of children aged 0-4 of the year, less
    the nosocomial infections of ``parameters`` (when given), by the births to women
    living with HIV. The arithmetic is that of the fast path
    (:meth:`kestova_tools.Projection.indicators`), on the raw arrays.
    """
    variables = results.variables
    outputs = {}
    for name in _INDICATOR_INPUTS:
        var = variables[name]
        dims = STATE_DIMS[name] + ("year",)
        if var.dims != dims:
            var = var.transpose(*dims)
        outputs[name] = np.asarray(var.values)
    year = variables["year"]
    steps = np.arange(year.size)
    nosocomial = ts_art_start = None
    if parameters is not None:
        nosocomial = np.asarray(parameters.variables["hc_nosocomial"].values)
        ts_art_start = int(parameters.variables["ts_art_start"].values)
    values = indicator_arrays(outputs, steps, nosocomial, ts_art_start)
    data_vars = {
        name: xr.Variable(("year",), values[name], attrs={"long_name": long_name, "units": units})
        for name, (long_name, units) in INDICATORS.items()
    }
    return xr.Dataset(data_vars, coords={"year": year.copy(deep=False)})


# The state arrays the indicators read.
_INDICATOR_INPUTS = (
    "p_total_pop", "p_hiv_pop", "p_infections", "p_hiv_deaths", "h_hiv_adult", "h_art_adult",
    "hc1_hiv_pop", "hc2_hiv_pop", "hc1_art_pop", "hc2_art_pop", "hc1_noart_aids_deaths",
    "hc2_noart_aids_deaths", "hc1_art_aids_deaths", "hc2_art_aids_deaths", "hiv_births", "ctx_need",
)


def save_results(
    results: xr.Dataset,
    path: str | os.PathLike[str],
    indicator_set: xr.Dataset | None = None,
    *,
    command: str | None = None,
) -> Path:
    """Writes the results (and, when given, their indicators) to one NetCDF-4 file.

    The file follows the CF conventions as far as they fit: ``long_name`` and ``units``
    on every variable and coordinate, and the global attributes ``Conventions``,
    ``title`` (the scenario's, when the results carry it), ``source`` and ``history``,
    with one line naming ``command`` and the kestova version. The file is written
    under a temporary name beside ``path`` and renamed into place;
    :class:`kestova_tools._files.OutputError` (an ``OSError``) when it cannot be written.
    """
    ds = results if indicator_set is None else xr.merge([results, indicator_set], combine_attrs="override")
    ds = ds.copy()
    ds.attrs = file_attrs(
        results.attrs, command or "kestova_tools.save_results",
        source=f"kestova {kestova_version()}: deterministic projection of a population and its HIV epidemic",
    )
    return write_atomically(
        path, lambda tmp: ds.to_netcdf(tmp, engine=NETCDF_ENGINE, encoding=compressed(ds))
    )
