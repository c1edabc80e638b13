"""A labelled parameter set projected over all its years, with labelled results: the
fast path's run (:class:`~kestova_tools.model.projection.Projection`), labelled once."""

from __future__ import annotations

import xarray as xr

from ..data.outputs import CARRIED_ATTRS, warn_stocks
from ..data.results import results_dataset
from .projection import Projection

__all__ = ["run"]


def run(parameters: xr.Dataset) -> xr.Dataset:
    """Projects a labelled parameter set over all its years and labels the results
    (:func:`~kestova_tools.data.results.results_dataset`), keeping the set's title; a
    result with an impossible stock gives a
    :class:`~kestova_tools.errors.ResultWarning`. The licence and citation of the data
    a set was built from (its ``license`` and ``references``) are kept too."""
    projection = Projection(parameters)
    outputs = projection.run("all")
    warn_stocks(outputs, projection.years)
    ds = results_dataset(outputs, projection.years)
    ds.attrs.update({k: v for k, v in parameters.attrs.items() if k in CARRIED_ATTRS})
    return ds
