"""A parameter set's projection over other years: :func:`select_years`."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from ..errors import ParameterError

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["select_years"]


def select_years(parameters: xr.Dataset, first: int, last: int) -> xr.Dataset:
    """``parameters`` projected over the years ``first`` to ``last``: every input
    with a year axis takes its values of those years, and outside the set's own years
    the values of its first year (before it) or its last year (after it).

    Inputs counted in time steps follow their year: ``ts_art_start`` is moved so that
    treatment still starts in the same calendar year (a selection starting five years
    later starts treatment five steps earlier). A selection in which that year falls
    before the third step (treatment reads the targets of two years before) is
    refused. ``base_pop`` is the population of the new first year as it stands: a
    selection starting in another year needs the population of that year put there.
    """
    import xarray as xr

    from ..data.parameters import validate_parameters

    if not isinstance(parameters, xr.Dataset):
        raise ParameterError(f"expected an xarray.Dataset, got {type(parameters).__name__}")
    first, last = int(first), int(last)
    if last < first + 2:
        raise ParameterError(f"years {first}:{last}: a projection needs at least three years, first before last")
    if "year" not in parameters.coords:
        raise ParameterError("the parameter set has no 'year' coordinate")
    old = np.asarray(parameters["year"].values, dtype=np.int64)
    years = np.arange(first, last + 1)
    source = np.clip(years, old[0], old[-1]) - old[0]
    ds = parameters.isel(year=xr.DataArray(source, dims="year")).assign_coords(
        year=years.astype(parameters["year"].dtype))
    start_year = int(old[0]) + int(parameters["ts_art_start"].values)
    step = start_year - first
    if step < 2:
        raise ParameterError(
            f"variable 'ts_art_start' would be {step} in years {first}:{last}: treatment starts in {start_year}, "
            f"which must be at least the third year ({first + 2}) of the projection"
        )
    ds["ts_art_start"] = ds["ts_art_start"].copy(data=np.asarray(step, dtype=ds["ts_art_start"].dtype))
    ds.attrs = dict(parameters.attrs)
    validate_parameters(ds)
    return ds
