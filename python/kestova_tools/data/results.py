"""Running a labelled parameter set, the results as an ``xarray.Dataset`` and the
indicators that modellers report."""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np
import xarray as xr

from ..errors import ArgumentError
from ..schema import INDICATORS, STATE_DIMS, coords_for, state_attrs
from .files import write_atomically
from .indicators import indicator_arrays
from .netcdf import dataset_variables, write_netcdf
from .outputs import (  # noqa: F401  (NEGATIVE_TOLERANCE: as before)
    NEGATIVE_TOLERANCE,
    RESULTS_NOTE,
    ResultWarning,
    check_saved_steps,
    result_dims,
    results_file_attrs,
    stock_problem,
    warn_stocks,
)

__all__ = [
    "results_dataset", "indicators", "save_results", "stock_problem", "warn_stocks",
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


def results_dataset(outputs: dict[str, np.ndarray], years: np.ndarray) -> xr.Dataset:
    """Labels the 26 arrays of a ``run_model_cpp`` result saved at every step of ``years``.

    The first dataset of a run's years is built by xarray as any other; later ones are
    put together from its parts (the dimensions, the coordinates with their indexes, the
    attributes of each array) without xarray's merging and checks, which arrays of the
    shapes found then do not need. No two datasets share a variable or its attributes."""
    years = np.asarray(years, dtype=np.int32)
    check_saved_steps(outputs, years.size)
    key = (result_dims(), years.tobytes())
    parts = _RESULT_PARTS.get(key)
    if parts is not None:
        ds = _from_parts(outputs, *parts)
        if ds is not None:
            return ds
    ds = _labelled_by_xarray(outputs, years)
    if len(_RESULT_PARTS) >= _COORDINATES_KEPT:
        _RESULT_PARTS.pop(next(iter(_RESULT_PARTS)))
    variables = ds.variables
    _RESULT_PARTS[key] = (  # copies: the caller may change the attributes of ds
        [(name, var.dims, var.shape, dict(var.attrs)) for name, var in variables.items() if name in STATE_DIMS],
        [(name, var.copy(deep=False)) for name, var in variables.items() if name not in STATE_DIMS],
        list(variables), set(ds.coords), dict(ds.sizes), dict(ds.xindexes),
    )
    return ds


def _labelled_by_xarray(outputs: Mapping[str, np.ndarray], years: np.ndarray) -> xr.Dataset:
    """:func:`results_dataset` built by xarray's own constructor."""
    data_vars = {name: xr.Variable(dims + ("year",), outputs[name], attrs=state_attrs(name))
                 for name, dims in STATE_DIMS.items()}
    ds = xr.Dataset(data_vars, coords=_coordinates(result_dims(), years))
    ds.attrs["note"] = RESULTS_NOTE
    return ds


def _from_parts(
    outputs: Mapping[str, np.ndarray],
    arrays: list[tuple[str, tuple[str, ...], tuple[int, ...], dict[str, Any]]],
    coords: list[tuple[str, Any]],
    order: list[str],
    coord_names: set[str],
    sizes: dict[str, int],
    indexes: dict[str, Any],
) -> xr.Dataset | None:
    """A results dataset from the parts of one built by xarray for the same years;
    None when an array is not a NumPy array of the shape found then."""
    built: dict[str, Any] = {}
    for name, dims, shape, attrs in arrays:
        array = outputs[name]
        if type(array) is not np.ndarray or array.shape != shape or array.dtype.kind != "f":
            return None
        built[name] = xr.Variable(dims, array, attrs=attrs, fastpath=True)  # attrs copied
    for name, var in coords:
        built[name] = var.copy(deep=False)  # a shallow copy: attributes copied, labels shared read-only
    variables = {name: built[name] for name in order}
    return xr.Dataset._construct_direct(variables, set(coord_names), dict(sizes), {"note": RESULTS_NOTE},
                                        dict(indexes))


# the parts of the first results dataset of each set of dimensions and years: the name,
# dimensions, shape and attributes of each state array, the coordinate variables, the
# order of the variables, the coordinate names, the dimensions' sizes and the indexes
_RESULT_PARTS: dict[tuple[tuple[str, ...], bytes], tuple[Any, ...]] = {}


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
    indexes = getattr(results, "_indexes", None)  # the dict under results.xindexes, which builds a view
    if not isinstance(indexes, dict):
        indexes = results.xindexes
    return indicator_dataset(indicator_arrays(outputs, steps, nosocomial, ts_art_start), year,
                             indexes.get("year"))


def indicator_dataset(values: Mapping[str, np.ndarray], year: Any, index: Any = None) -> xr.Dataset:
    """The indicators of :data:`INDICATORS` (arrays along the years, as
    :func:`kestova_tools.data.indicators.indicator_arrays` gives them) labelled, each with
    its ``long_name`` and ``units``; ``year``: the year coordinate (a variable, or the
    years), which is not changed; ``index``: the index of that coordinate in its dataset,
    when there is one.

    The first dataset of a year coordinate is built by xarray as any other; later ones
    are put together from its parts without xarray's merging and checks, which they
    need not (the same dimension, index and attributes, arrays of the year axis's
    length), at a quarter of the cost. No two datasets share a variable or its
    attributes, nor the arrays of ``values`` with anything but ``values``."""
    if not isinstance(year, xr.Variable):
        year = xr.Variable(("year",), np.asarray(year))
    # Reading the dtype and values of an index coordinate goes through pandas and costs
    # more than the rest of a later dataset: an index (immutable) already seen, with the
    # same dimensions, attributes and encoding, names the parts without them.
    described = _described(year)
    if described is None:  # attributes whose text does not tell them apart: no parts kept
        return xr.Dataset(
            {name: xr.Variable(("year",), values[name], attrs={"long_name": long_name, "units": units})
             for name, (long_name, units) in INDICATORS.items()},
            coords={"year": year.copy(deep=True)},
        )
    key = None
    if index is not None:
        for seen, seen_described, seen_key in _SEEN_INDEXES:
            if seen is index and seen_described == described:
                key = seen_key
                break
    if key is None:
        key = (str(year.dtype), year.values.tobytes(), *described)
        if index is not None:
            if len(_SEEN_INDEXES) >= _COORDINATES_KEPT:
                del _SEEN_INDEXES[0]
            _SEEN_INDEXES.append((index, described, key))
    parts = _INDICATOR_TEMPLATES.get(key)
    if parts is None:
        if len(_INDICATOR_TEMPLATES) >= _COORDINATES_KEPT:
            _INDICATOR_TEMPLATES.pop(next(iter(_INDICATOR_TEMPLATES)))
        data_vars = {
            name: xr.Variable(("year",), values[name], attrs={"long_name": long_name, "units": units})
            for name, (long_name, units) in INDICATORS.items()
        }
        template = xr.Dataset(data_vars, coords={"year": year.copy(deep=True)})
        variables = template.variables
        _INDICATOR_TEMPLATES[key] = (
            template.sizes["year"], [(name, variables[name].attrs) for name in INDICATORS],
            variables["year"], dict(template.xindexes),
        )
        return template.copy(deep=False)
    size, attrs, year_var, indexes = parts
    built: dict[Any, Any] = {}
    for name, var_attrs in attrs:
        array = np.asarray(values[name], dtype=np.float64)
        if array.shape != (size,):
            raise ArgumentError(f"indicator '{name}' has shape {array.shape}, expected ({size},)")
        built[name] = xr.Variable(("year",), array, attrs=var_attrs, fastpath=True)  # attrs copied
    built["year"] = year_var.copy(deep=False)
    return xr.Dataset._construct_direct(built, {"year"}, {"year": size}, {}, dict(indexes))


def _exact_text(value: Any) -> bool:
    """Whether repr tells ``value`` apart from every other value: text, numbers and
    tuples or lists of them, not arrays (whose repr rounds and elides)."""
    if isinstance(value, np.dtype) or value is None:
        return True
    if isinstance(value, (str, bytes, bool, int, float, np.generic)):
        return not isinstance(value, np.generic) or value.dtype.kind in "biufSU"
    if isinstance(value, (tuple, list)):
        return all(_exact_text(v) for v in value)
    return False


def _described(year: Any) -> tuple[str, str, str] | None:
    """The dimensions, attributes and encoding of a year coordinate as text, a key of its
    indicators' parts; None when an attribute or encoding value has no exact text."""
    for mapping in (year.attrs, year.encoding):
        if not all(isinstance(k, str) and _exact_text(v) for k, v in mapping.items()):
            return None
    return repr(year.dims), repr(year.attrs), repr(year.encoding)


# the parts of the first indicators dataset of each year coordinate (by its dtype,
# values, dims, attributes and encoding): the number of years, each indicator's
# attributes, the year coordinate and its index
_INDICATOR_TEMPLATES: dict[tuple[str, bytes, str, str, str], tuple[int, list[tuple[str, Any]], Any, dict[Any, Any]]] = {}
# the year indexes seen lately, each with the dimensions, attributes and encoding of its
# coordinate (as above) and the key of its parts
_SEEN_INDEXES: list[tuple[Any, tuple[str, str, str], tuple[str, bytes, str, str, str]]] = []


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
    :class:`kestova_tools.data.files.OutputError` (an ``OSError``) when it cannot be written.

    The variables are encoded by xarray's CF conventions (:func:`~kestova_tools.data.netcdf.dataset_variables`)
    and written by the toolkit's NetCDF-4 writer (:mod:`kestova_tools.data.netcdf`, the one
    ``kestova-run`` writes its results with), every array compressed with zlib at level
    4; ``xarray.open_dataset`` reads the file back as ``results`` merged with
    ``indicator_set``.
    """
    ds = results if indicator_set is None else xr.merge([results, indicator_set], combine_attrs="override")
    attrs = results_file_attrs(results.attrs, command or "kestova_tools.save_results")
    variables, linked = dataset_variables(ds)
    attrs.update(linked)
    return write_atomically(path, lambda tmp: write_netcdf(tmp, variables, attrs))
