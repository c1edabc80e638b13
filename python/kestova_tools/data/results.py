"""The results of a run as an ``xarray.Dataset``, the labelled indicators that
modellers report, and the results file."""

from __future__ import annotations

import os
from collections.abc import Hashable, Mapping, Sequence
from pathlib import Path
from typing import Any, Final

import numpy as np
import xarray as xr
from xarray.indexes import PandasIndex

from ..errors import ArgumentError
from ..schema import (
    AGE_GROUP_INDICATORS,
    AGE_GROUPS,
    INDICATORS,
    OPEN_AGE,
    STATE_DIMS,
    AgeBand,
    age_group_attrs,
    coord_attrs,
    coords_for,
    state_attrs,
)
from .files import write_atomically
from .indicators import age_group_arrays, indicator_arrays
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
    "results_dataset", "indicators", "age_group_indicators", "age_group_dataset", "save_results", "stock_problem", "warn_stocks",
    "ResultWarning", "INDICATORS",
]


def results_dataset(outputs: dict[str, np.ndarray], years: np.ndarray) -> xr.Dataset:
    """Labels the 26 arrays of a ``run_model_cpp`` result saved at every step of ``years``,
    viewing them (not copied). Every dataset is built by xarray's constructor anew: no
    two share a variable or its attributes; the label coordinates are read-only."""
    years = np.asarray(years, dtype=np.int32)
    check_saved_steps(outputs, years.size)
    return _labelled_by_xarray(outputs, years)


def _labelled_by_xarray(outputs: Mapping[str, np.ndarray], years: np.ndarray) -> xr.Dataset:
    """:func:`results_dataset` built by xarray's own constructor.

    The coordinates of the model's categories are the same in every results dataset:
    built with their indexes once (:data:`_CATEGORY_COORDS`), each dataset takes shallow
    copies of their variables (attributes of its own, labels shared read-only) and the
    indexes themselves, which are immutable. Building the indexes anew took half the time
    of a dataset (0.5 of 1.0 ms, unloaded)."""
    # (as tuples rather than variables: xarray makes a variable of each, and copies a
    # variable handed to it)
    data_vars = {name: (dims + ("year",), outputs[name], state_attrs(name)) for name, dims in STATE_DIMS.items()}
    categories = _CATEGORY_COORDS
    year_index = PandasIndex(years, "year", coord_dtype=years.dtype)
    year = year_index.create_variables()["year"]
    year.attrs.update(coord_attrs("year"))
    # (xarray's constructors take shallow copies of the variables handed to them)
    coords = xr.Coordinates({**categories.variables, "year": year}, indexes={**categories.xindexes, "year": year_index})
    ds = xr.Dataset(data_vars, coords=coords)
    ds.attrs["note"] = RESULTS_NOTE
    return ds


def _category_coordinates() -> xr.Coordinates:
    coords = xr.Coordinates(coords_for(result_dims()[:-1], None))
    for name, var in coords.variables.items():
        if name not in coords.xindexes:  # the label coordinates: shared, so read-only
            var.values.flags.writeable = False
    return coords


# The coordinates of every dimension of the state arrays but the year, with their
# indexes, in the order of result_dims(); the label arrays read-only. A constant, built
# when the module is imported and never changed: read only by copying its variables.
_CATEGORY_COORDS: Final = _category_coordinates()


def indicators(results: Any, parameters: xr.Dataset | None = None, *, by: str | None = None) -> xr.Dataset:
    """The yearly indicators of a results dataset, each a ``year`` variable with its
    own ``long_name`` and ``units`` (:data:`INDICATORS`); with ``by="age_group"``,
    those of :data:`~kestova_tools.schema.AGE_GROUP_INDICATORS` by ``age_group`` (five-year
    groups 0-4 to 75-79, 80+, then 15-24, 15-49 and 50+), ``sex`` (male, female, both)
    and ``year`` (:func:`age_group_indicators`). ``results`` may also be a fit
    (:class:`kestova_tools.Fit`): its indicators by age group are then quantiles
    over its posterior draws.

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
    if by is not None and by != "age_group":
        raise ArgumentError(f"by must be None or 'age_group', got {by!r}")
    by_age = getattr(results, "indicators_by_age", None)
    if by_age is not None and not isinstance(results, xr.Dataset):
        if by is None:
            return results.indicators  # type: ignore[no-any-return]
        return by_age()  # type: ignore[no-any-return]
    if not isinstance(results, xr.Dataset):
        raise ArgumentError(f"results must be the xarray Dataset of a run (kestova_tools.run) or a fit, "
                            f"not {type(results).__name__}")
    if by == "age_group":
        return age_group_indicators(results)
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
    return indicator_dataset(indicator_arrays(outputs, steps, nosocomial, ts_art_start), year,
                             results.xindexes.get("year"))


def _raw_outputs(results: xr.Dataset, names: Sequence[str]) -> dict[str, np.ndarray]:
    """The arrays ``names`` of a results dataset in the dimension order of a run's
    result, the years last."""
    variables = results.variables
    outputs = {}
    for name in names:
        if name not in variables:
            raise ArgumentError(f"results have no variable '{name}': not the results of a run")
        var = variables[name]
        dims = STATE_DIMS[name] + ("year",)
        if var.dims != dims:
            var = var.transpose(*dims)
        outputs[name] = np.asarray(var.values)
    return outputs


def age_group_indicators(results: xr.Dataset, bands: Sequence[AgeBand] = AGE_GROUPS) -> xr.Dataset:
    """The indicators by age group of a results dataset (as :func:`run` gives it; its
    first year the initial state): each of :data:`AGE_GROUP_INDICATORS` by
    ``age_group`` (the labels of ``bands``, with coordinates ``age_first`` and
    ``age_last``), ``sex`` (male, female, both) and ``year``. Populations count the
    living (not the children who died of HIV, whom ``p_total_pop`` keeps); people
    living with HIV and on treatment come from the stage arrays of adults and
    children (:func:`kestova_tools.data.indicators.age_group_arrays`)."""
    outputs = _raw_outputs(results, _AGE_GROUP_INPUTS)
    year = results["year"].values
    values = age_group_arrays(outputs, np.arange(year.size), bands)
    return age_group_dataset(values, year, bands)


def age_group_dataset(values: Mapping[str, np.ndarray], year: Any, bands: Sequence[AgeBand] = AGE_GROUPS,
                      lead: Mapping[str, Any] | None = None) -> xr.Dataset:
    """The arrays of :func:`~kestova_tools.data.indicators.age_group_arrays` labelled:
    (``lead``..., ``age_group``, ``sex``, ``year``), ``lead`` naming leading dimensions
    and their coordinates (e.g. ``{"quantile": [...]}``)."""
    lead = dict(lead or {})
    dims = (*lead, "age_group", "sex", "year")
    coords: dict[str, Any] = {**lead, "age_group": [b.label for b in bands], "sex": list(SEX_LABELS),
                              "year": np.asarray(year)}
    ds = xr.Dataset({name: (dims, np.asarray(values[name]), age_group_attrs(name))
                     for name in AGE_GROUP_INDICATORS}, coords=coords)
    ds = ds.assign_coords(age_first=("age_group", [b.first for b in bands]),
                          age_last=("age_group", [b.last for b in bands]))
    ds["age_last"].attrs["comment"] = f"{OPEN_AGE} is the open group {OPEN_AGE}+"
    return ds


def indicator_dataset(values: Mapping[str, np.ndarray], year: Any, index: Any = None) -> xr.Dataset:
    """The indicators of :data:`INDICATORS` (arrays along the years, as
    :func:`kestova_tools.data.indicators.indicator_arrays` gives them) labelled, each with
    its ``long_name`` and ``units``; ``year``: the year coordinate (a variable, or the
    years), which is not changed; ``index``: the index of that coordinate in its dataset,
    when there is one (used as it is, an index being immutable, rather than built anew).
    No two datasets share a variable or its attributes, nor the arrays of ``values``
    with anything but ``values``."""
    if isinstance(index, PandasIndex) and isinstance(year, xr.Variable) and index.dim == "year" \
            and year.dims == ("year",):
        return _on_year_index(values, year, index)
    data_vars = {name: (("year",), values[name], {"long_name": long_name, "units": units})
                 for name, (long_name, units) in INDICATORS.items()}
    if not isinstance(year, xr.Variable):
        year = xr.Variable(("year",), np.asarray(year))
    return xr.Dataset(data_vars, coords={"year": year.copy(deep=True)})


def _on_year_index(values: Mapping[str, np.ndarray], year: Any, index: PandasIndex) -> xr.Dataset:
    """:func:`indicator_dataset` on the year coordinate of a results dataset and its index.

    Put together by ``Dataset._construct_direct``, xarray's constructor without its merging
    and alignment, which 17 arrays along one existing index do not need: the one use of
    xarray's private API in the toolkit, on the path of ``kt.indicators``. Measured on the
    default scenario (61 years, benchmarks/bench_toolkit.py, medians of CPU time): the
    public constructor took two thirds of a call (0.57 of 0.86 ms under a profiler) and
    made ``kt.indicators`` 0.57 times a bare run, against 0.38 for the dataset put together
    from parts kept between calls; put together so, without anything kept, 0.39 (0.37 for
    the parts kept, in the same pair of runs).
    Every variable is built by xarray's public ``Variable`` (attributes of its own); the year
    coordinate is a shallow copy (attributes and encoding of its own, the immutable labels
    shared)."""
    size = year.shape[0]
    variables: dict[Hashable, Any] = {}
    for name, (long_name, units) in INDICATORS.items():
        array = np.asarray(values[name])
        if array.shape != (size,):
            raise ArgumentError(f"indicator '{name}' has shape {array.shape}, expected ({size},)")
        variables[name] = xr.Variable(("year",), array, attrs={"long_name": long_name, "units": units})
    variables["year"] = year.copy(deep=False)
    return xr.Dataset._construct_direct(variables, {"year"}, {"year": size}, None, {"year": index})


SEX_LABELS = ("male", "female", "both")
# The state arrays the indicators by age group read.
_AGE_GROUP_INPUTS = ("p_total_pop", "p_hiv_pop", "p_infections", "h_hiv_adult", "h_art_adult",
                     "hc1_hiv_pop", "hc2_hiv_pop", "hc1_art_pop", "hc2_art_pop")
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
