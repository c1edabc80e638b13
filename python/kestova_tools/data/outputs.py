"""The raw outputs of a run, without labels: the check that every stock is a number of
people, and the variables of a results file (the 26 state arrays of every saved year,
their coordinates and the yearly indicators) with their names, dimensions and
attributes from the schema. The results file of the command line is written from here,
and :func:`kestova_tools.save_results` writes a results dataset through the same writer
(:mod:`kestova_tools.data.netcdf`)."""

from __future__ import annotations

import warnings
from collections.abc import Mapping
from typing import Any, Final

import numpy as np

from ..errors import ArgumentError, ResultWarning
from ..schema import DIMS, FLOW_STATES, INDICATORS, STATE_DIMS, coords_for, state_attrs
from .files import file_attrs, kestova_version
from .netcdf import Variable

__all__ = [
    "ResultWarning", "NEGATIVE_TOLERANCE", "stock_problem", "warn_stocks", "RESULTS_NOTE",
    "results_file_variables", "results_file_attrs", "result_dims", "check_saved_steps",
]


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
        # one reduction and no temporary array in the usual case (every cell a finite
        # number >= 0): read as unsigned integers, such numbers keep their order and any
        # other (negative, -0.0, NaN) reads as larger than the largest finite number
        if array.dtype == np.float64 and array.size and np.maximum.reduce(array.view(np.uint64), None) <= _FINITE:
            continue
        # two more where a cell is not: the minimum is NaN when a cell is, the sum not
        # finite when a cell is infinite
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


# the largest finite float64, read as an unsigned integer
_FINITE: Final = np.array(np.finfo(np.float64).max).view(np.uint64)[()]


def _label(dim: str, i: int) -> object:
    values = DIMS[dim].values
    return values[i] if values is not None else i


def warn_stocks(outputs: Mapping[str, np.ndarray], years: np.ndarray | None = None) -> None:
    """Issues a :class:`ResultWarning` with :func:`stock_problem`'s line, if any."""
    problem = stock_problem(outputs, years)
    if problem is not None:
        warnings.warn(problem, ResultWarning, stacklevel=3)


RESULTS_NOTE = (
    "year: the calendar year of each time step; stocks are counts at the end of the projected "
    "year, flows count the events during it. The first year is the initial state: nothing has "
    "been projected in it, so its flows in the state arrays are zero and the flow indicators "
    "are missing (NaN)."
)


def result_dims() -> tuple[str, ...]:
    """The dimensions of the state arrays, in the order of the coordinates of a results
    dataset (the schema's order, the year last)."""
    used = {d for dims in STATE_DIMS.values() for d in dims}
    return tuple(d for d in DIMS if d in used) + ("year",)


def check_saved_steps(outputs: Mapping[str, np.ndarray], n_years: int) -> None:
    """Raises ValueError naming the first state array (in result order) that does not
    hold ``n_years`` saved steps."""
    for name in STATE_DIMS:
        steps = np.shape(outputs[name])[-1]
        if steps != n_years:
            raise ArgumentError(f"output '{name}' has {steps} saved steps, expected {n_years}")


def results_file_variables(
    outputs: Mapping[str, np.ndarray], years: np.ndarray, indicators: Mapping[str, np.ndarray] | None = None
) -> list[Variable]:
    """The variables of the results file of a run saved at every step of ``years``:
    the state arrays (``run_model_cpp``'s arrays, in result order), the coordinates of
    their dimensions and, when given, the indicators (:data:`INDICATORS`), each with
    the attributes that :func:`kestova_tools.save_results` writes for a results
    dataset (a missing value, NaN, on every number that can be missing; the CF link to
    the label coordinates of a variable's dimensions)."""
    years = np.asarray(years, dtype=np.int32)
    coords = coords_for(result_dims(), years)
    labels = sorted(name for name in coords if name.endswith("_label"))
    check_saved_steps(outputs, years.size)
    out = []
    for name, dims in STATE_DIMS.items():
        array = np.asarray(outputs[name])
        attrs: dict[str, Any] = {"_FillValue": np.nan, **state_attrs(name)}
        linked = [label for label in labels if coords[label][0] in dims]
        if linked:
            attrs["coordinates"] = " ".join(linked)
        out.append(Variable(name, dims + ("year",), array, attrs))
    for name, (dim, values, attrs) in coords.items():
        out.append(Variable(name, (dim,), np.asarray(values), attrs))
    if indicators is not None:
        for name, (long_name, units) in INDICATORS.items():
            out.append(Variable(name, ("year",), np.asarray(indicators[name], dtype=np.float64),
                                {"_FillValue": np.nan, "long_name": long_name, "units": units}))
    return out


# the attributes of a parameter set that its results carry: its title, and the licence
# and citation of the data it was built from
CARRIED_ATTRS = ("title", "license", "references")


def results_file_attrs(attrs: Mapping[str, Any], command: str) -> dict[str, Any]:
    """The global attributes of a results file of results with ``attrs``
    (:func:`kestova_tools.data.files.file_attrs`, the source naming the model)."""
    return file_attrs(
        attrs, command,
        source=f"kestova {kestova_version()}: deterministic projection of a population and its HIV epidemic",
    )
