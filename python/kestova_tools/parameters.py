"""A parameter set as an ``xarray.Dataset``: validation, conversion to and from
``kestova.Parameters`` and NetCDF files.

The dataset holds one variable per model input, named after the model field
(``survival_probability``, ``adults_on_art``, ...), with the named dimensions of
:data:`kestova_tools._schema.FIELDS` and a ``year`` axis shared by every
time-indexed input; time step t of the model is ``year[t]``. The three run
options ``hts_per_year``, ``ts_art_start`` and ``hAG_15plus`` are scalar
variables of the same dataset.

Validation checks the dimensions of every variable and every value against the valid
values of its input in the schema (:attr:`kestova_tools._schema.Field.valid`): the
checks of one input alone (:func:`check_values`, also used by the fast path) and those
that read it with another (:func:`check_related`: a flag, a pair of shares). Every
refusal is a one-line :class:`ParameterError` naming the variable, the first offending
cell by its labels and the range.
"""

from __future__ import annotations

import functools
import math
import os
from collections.abc import Callable, Mapping
from dataclasses import replace
from pathlib import Path
from typing import Any, Final

import numpy as np
import xarray as xr
from xarray.indexes import PandasIndex

import kestova

from ._files import file_attrs, write_atomically
from ._schema import DIMS, FIELDS, Field, coords_for, group_fields

__all__ = [
    "ParameterError",
    "validate_parameters",
    "to_parameters",
    "model_arrays",
    "build_parameters",
    "check_values",
    "check_related",
    "from_parameters",
    "parameter_dataset",
    "save_parameters",
    "load_parameters",
]

NETCDF_ENGINE: Final = "h5netcdf"
_INT32 = np.iinfo(np.int32)


def compressed(ds: xr.Dataset) -> dict[str, dict[str, Any]]:
    """NetCDF encoding that compresses every array variable."""
    return {str(name): {"zlib": True, "complevel": 4} for name, v in ds.variables.items() if v.ndim}


class ParameterError(ValueError):
    """A parameter set (or a file holding one) that the model cannot use."""


def _expected_dims(field: Field) -> str:
    parts = []
    for name in field.dims:
        size = DIMS[name].size
        parts.append(name if size is None else f"{name}={size}")
    return "(" + ", ".join(parts) + ")"


def _check_years(ds: xr.Dataset) -> np.ndarray:
    if "year" not in ds.dims:
        raise ParameterError("parameter set has no 'year' dimension")
    if "year" not in ds.coords:
        raise ParameterError("parameter set has no 'year' coordinate (the calendar year of each time step)")
    years = np.asarray(ds.variables["year"].values)
    if years.size == 0:
        raise ParameterError("parameter set has an empty 'year' axis")
    if not np.issubdtype(years.dtype, np.number) or np.any(years != np.round(years)):
        raise ParameterError(f"coordinate 'year' must hold whole years, got {years[:3].tolist()}...")
    if years.size > 1 and np.any(np.diff(years) != 1):
        raise ParameterError("coordinate 'year' must hold consecutive years, one per time step")
    return years.astype(np.int32)


def _plain_years(variables: Mapping[Any, Any], coords: Any, indexes: Any) -> np.ndarray | None:
    """The years of a parameter set whose ``year`` coordinate holds whole consecutive
    numbers (as a read-only int32 array), read in few operations; None for
    :func:`_check_years` to look closer and word what is wrong."""
    var = variables.get("year")
    if var is None or var.dims != ("year",) or "year" not in coords:
        return None
    index = indexes.get("year")
    known = _RIGHT_YEARS.get("year")
    if known is not None and isinstance(index, PandasIndex) and index.index is known[0]:
        return known[1]  # an index is immutable: the years found right in it once
    years = np.asarray(var.values)
    if years.dtype.kind in "iu" and years.size and np.logical_and.reduce(years[1:] - years[:-1] == 1, axis=None):
        years = years.astype(np.int32)
        years.flags.writeable = False
        if isinstance(index, PandasIndex):
            _RIGHT_YEARS["year"] = (index.index, years)
        return years
    return None


# the year index last found to hold whole consecutive years, with those years
_RIGHT_YEARS: dict[str, tuple[Any, np.ndarray]] = {}


def _raw(ds: xr.Dataset, field: Field, var: Any = None) -> np.ndarray:
    """The values of ``field`` in ``ds`` (or of its variable ``var``) as a NumPy array
    in the model's dimension order: the dataset's own array when it is stored in that
    order, else a transposed view. Reads the variable directly, without building a
    labelled ``DataArray``."""
    if var is None:
        var = ds.variables[field.name]
    if var.dims != field.dims:
        var = var.transpose(*field.dims)
    return np.asarray(var.values)


def _check_field(ds: xr.Dataset, field: Field) -> np.ndarray:
    name = field.name
    variables = ds.variables
    var = variables.get(name)
    if var is None or name in ds.coords:
        raise ParameterError(f"variable '{name}' is missing; expected dims {_expected_dims(field)}")
    dims = var.dims
    if dims != field.dims and (len(dims) != len(field.dims) or set(dims) != set(field.dims)):
        got = "(" + ", ".join(map(str, dims)) + ")"
        raise ParameterError(
            f"variable '{name}' has dims {got}; expected dims {_expected_dims(field)}"
        )
    for dim, extent in zip(dims, var.shape):
        size = DIMS[str(dim)].size
        if size is not None and extent != size:
            raise ParameterError(
                f"variable '{name}': dimension '{dim}' has size {extent}, expected {size}; "
                f"expected dims {_expected_dims(field)}"
            )
    values = _raw(ds, field, var)
    if values.dtype.kind not in "biuf":
        raise ParameterError(
            f"variable '{name}' holds {values.dtype} values; expected numbers, dims {_expected_dims(field)}"
        )
    years = _year_values(variables.get("year")) if "year" in field.dims else None
    check_values(field, values, years)
    return values


_last_years: list[tuple[Any, np.ndarray]] = []  # the year coordinate last read, and its values


def _year_values(year: Any) -> np.ndarray | None:
    """The values of a ``year`` coordinate variable, read once for all the fields of a
    dataset (reading an index coordinate's values costs more than checking a field)."""
    if year is None:
        return None
    cached = _last_years[0] if _last_years else None
    if cached is None or cached[0] is not year:
        cached = (year, np.asarray(year.values))
        _last_years[:] = [cached]
    return cached[1]


def _where_in(field: Field, shape: tuple[int, ...], flat_index: int, years: np.ndarray | None) -> str:
    """The labels of one cell of an array of ``field`` in the model's dimension order."""
    index = np.unravel_index(flat_index, shape)
    parts = []
    for dim, i in zip(field.dims, index):
        values = DIMS[dim].values
        if values is None:
            label: object = int(years[i]) if years is not None and i < len(years) else i
        else:
            label = values[i] if i < len(values) else i
        parts.append(f"{dim}={label}")
    return ", ".join(parts) or "its only element"


def check_values(field: Field, values: np.ndarray, years: np.ndarray | None = None) -> None:
    """Raises :class:`ParameterError` naming ``field`` and the first offending cell (by
    its labels) when ``values``, an array of the field's shape in the model's dimension
    order, holds a value the model cannot use."""
    name = field.name
    values = np.asarray(values)
    quick = _QUICK.get(name)
    if quick is None or quick.field is not field:
        quick = _Quick(field)
    if quick.test(values):
        return
    if values.dtype.kind not in "biuf":  # text, complex numbers, objects, ...
        raise ParameterError(
            f"variable '{name}' holds {values.dtype} values; expected numbers, dims {_expected_dims(field)}"
        )
    if values.dtype.kind == "f":
        bad = np.flatnonzero(~np.isfinite(values))
        if bad.size:
            raise ParameterError(
                f"variable '{name}' holds {bad.size} missing or non-finite value(s), "
                f"the first at {_where_in(field, values.shape, int(bad[0]), years)}"
            )
    if field.kind == "int":
        whole = values == np.round(values)
        inside = (values >= _INT32.min) & (values <= _INT32.max)
        bad = np.flatnonzero(~(whole & inside))
        if bad.size:
            raise ParameterError(
                f"variable '{name}' must hold 32-bit whole numbers; found {values.flat[bad[0]].item()!r} "
                f"at {_where_in(field, values.shape, int(bad[0]), years)}"
            )
    valid = field.valid
    bad = np.flatnonzero(~valid.contains(values))
    if bad.size:
        must = valid.range_text() + (", a whole number" if valid.whole else "")
        raise ParameterError(
            f"variable '{name}' must be {must} ({valid.what}); found {_value(values.flat[bad[0]])} "
            f"at {_where_in(field, values.shape, int(bad[0]), years)}"
        )
    for part in valid.parts:
        axis = field.dims.index(part.dim)
        labels = list(DIMS[part.dim].values or ())
        mask = np.zeros(values.shape, dtype=bool)
        index = [slice(None)] * values.ndim
        index[axis] = [labels.index(v) for v in part.values]  # type: ignore[call-overload]
        mask[tuple(index)] = True
        bad = np.flatnonzero(mask & (values > part.high))
        if bad.size:
            which = ", ".join(str(v) for v in part.values)
            raise ParameterError(
                f"variable '{name}' must be at most {part.high:g} at {part.dim}={which} ({part.what}); "
                f"found {_value(values.flat[bad[0]])} at {_where_in(field, values.shape, int(bad[0]), years)}"
            )
    if valid.sums_to_one is not None:
        axis = field.dims.index(valid.sums_to_one)
        sums = values.sum(axis=axis)
        bad = np.flatnonzero(np.abs(sums - 1.0) > SUM_TOLERANCE)
        if bad.size:
            rest = _without(field, axis)
            raise ParameterError(
                f"variable '{name}' must sum to 1 over {valid.sums_to_one} ({valid.what}); the sum is "
                f"{_value(sums.flat[bad[0]])} at {_where_in(rest, sums.shape, int(bad[0]), years)}"
            )


class _Quick:
    """The quick test of one input: true only if :func:`check_values` finds nothing
    wrong with an array of the input (in the model's dimension order), made of a few
    reductions and no cell-by-cell look. False, from any doubt, sends the array to the
    checks that find the first offending cell and word the message.

    An array of the input's own dtype (float64, int32) is tested with its minimum and
    maximum against the closed bounds :attr:`low` and :attr:`high` (NaN fails either
    comparison; the bounds are finite, so an infinity fails too; an open lower bound is
    the next number above it), then with :attr:`extra` where the input asks for more:
    whole numbers, the tighter bounds of some categories, shares summing to 1. Arrays
    of any other dtype go through :meth:`test`."""

    __slots__ = ("field", "name", "dims", "dtype", "low", "high", "extra")

    def __init__(self, field: Field) -> None:
        v = field.valid
        self.field, self.name, self.dims = field, field.name, field.dims
        self.dtype = np.dtype(field.dtype)
        low, high = max(v.low, -_LARGEST), min(v.high, _LARGEST)
        self.low: float | int = float(np.nextafter(low, math.inf)) if v.low_open else float(low)
        self.high: float | int = float(high)
        if field.kind == "int":
            # whole bounds for whole numbers (an int32 scalar compares with an int
            # twenty times faster than with a float)
            self.low = max(math.floor(low) + 1 if v.low_open else math.ceil(low), int(_INT32.min))
            self.high = min(math.floor(high), int(_INT32.max))
        whole = v.whole or field.kind == "int"
        parts = []
        for part in v.parts:
            axis = field.dims.index(part.dim)
            labels = list(DIMS[part.dim].values or ())
            where = [labels.index(x) for x in part.values]
            index: list[Any] = [slice(None)] * len(field.dims)
            consecutive = where == list(range(where[0], where[0] + len(where)))
            index[axis] = slice(where[0], where[-1] + 1) if consecutive else where
            parts.append((tuple(index), part.high))
        sum_axis = field.dims.index(v.sums_to_one) if v.sums_to_one is not None else None

        def extra(values: np.ndarray) -> bool:
            if whole and values.dtype.kind == "f" and _largest(np.abs(values - np.rint(values))) != 0:
                return False
            for index, part_high in parts:
                if not _largest(values[index]) <= part_high:
                    return False
            if sum_axis is None:
                return True
            # the shares are finite here, so a sum is finite or +-inf, never NaN
            sums = np.add.reduce(values, axis=sum_axis)
            return bool(_SUM_LOW <= _smallest(sums) and _largest(sums) <= _SUM_HIGH)

        self.extra = extra if whole and field.kind == "float" or parts or sum_axis is not None else None

    def test(self, values: np.ndarray) -> bool:
        """The quick test of an array of any dtype."""
        kind = values.dtype.kind
        if values.size == 0 or kind not in "biuf":
            return False
        if not (self.low <= float(_smallest(values)) and float(_largest(values)) <= self.high):
            return False
        if kind == "f" and self.field.kind == "int" and _largest(np.abs(values - np.rint(values))) != 0:
            return False
        return self.extra is None or self.extra(values)


_LARGEST: Final = float(np.finfo(np.float64).max)


def _smallest(values: np.ndarray) -> Any:
    return np.minimum.reduce(values, axis=None)  # without ndarray.min's Python wrapper


def _largest(values: np.ndarray) -> Any:
    return np.maximum.reduce(values, axis=None)


SUM_TOLERANCE: Final = 1e-6  # shares that must add up to 1 may miss it by this much

# Sums within these bounds pass the test |sum - 1| <= SUM_TOLERANCE of check_values
# (sum - 1 is exact near 1; the bounds are rounded inwards).
_SUM_LOW: Final = float(np.nextafter(1.0 - SUM_TOLERANCE, 2.0))
_SUM_HIGH: Final = float(np.nextafter(1.0 + SUM_TOLERANCE, 0.0))

# every input's quick test, by name
_QUICK: dict[str, _Quick] = {field.name: _Quick(field) for field in FIELDS}


def _value(x: object) -> str:
    return f"{float(x):.6g}"  # type: ignore[arg-type]


def _without(field: Field, axis: int) -> Field:
    """``field`` with one dimension less (for naming the cells of a sum over it)."""
    return replace(field, dims=field.dims[:axis] + field.dims[axis + 1:])


@functools.cache
def related_fields(field: Field) -> tuple[Field, ...]:
    """The inputs whose checks read ``field`` besides its own: the inputs a flag
    switches, the flag of an input, the partner of a pair of shares."""
    out = []
    for other in FIELDS:
        v = other.valid
        if other is field:
            if v.flag is not None or v.sum_with is not None:
                out.append(other)
        elif field.name in (v.flag, v.sum_with):
            out.append(other)
    return tuple(out)


# the related inputs of every input of the table, looked up by name (cheaper than
# hashing a field)
_RELATED: dict[str, tuple[Field, tuple[Field, ...]]] = {f.name: (f, related_fields(f)) for f in FIELDS}


def _related(field: Field) -> tuple[Field, ...]:
    known = _RELATED.get(field.name)
    return known[1] if known is not None and known[0] is field else related_fields(field)


def check_related(
    field: Field, arrays: Mapping[str, Any], years: np.ndarray | None = None
) -> None:
    """The checks that read ``field`` together with other inputs of the set, on arrays
    in the model's dimension order keyed by name (as :func:`model_arrays` makes them):
    an input in the years its flag makes it a proportion or percentage, and a pair of
    shares of the same people. Raises :class:`ParameterError` naming the variable, the
    first offending cell and the range."""
    for target in _related(field):
        if not _related_quick(target, arrays):
            _check_related_cells(target, arrays, years)


def _related_quick(target: Field, arrays: Mapping[str, Any]) -> bool:
    """True only if :func:`_check_related_cells` finds nothing wrong with ``target``:
    the same comparisons on the maxima of the cells concerned (NaN in a maximum sends
    the set to the cell-by-cell look, as any doubt does)."""
    v = target.valid
    values = np.asarray(arrays[target.name], dtype=np.float64)
    if v.flag is not None:
        flag = np.not_equal(arrays[v.flag], 0)
        if v.flag_lag:  # the value of year y is read with the flag of year y + lag
            values, flag = values[..., :-v.flag_lag], flag[..., v.flag_lag:]
        if not _largest_where(values, flag) <= v.flag_high:
            return False
        if v.flag_sum is not None:
            axis = target.dims.index(v.flag_sum)
            if axis >= values.ndim - flag.ndim:  # the flag varies along the summed axis
                flag = np.logical_or.reduce(np.broadcast_to(flag, values.shape), axis=axis)
            if not _largest_where(np.add.reduce(values, axis=axis), flag) <= v.flag_high * (1 + SUM_TOLERANCE):
                return False
    if v.sum_with is not None:
        sums = values + np.asarray(arrays[v.sum_with], dtype=np.float64)
        if not _largest(sums) <= v.high + SUM_TOLERANCE:
            return False
    return True


def _largest_where(values: np.ndarray, where: np.ndarray) -> float:
    """The largest of ``values`` where ``where`` (broadcast) is true; -inf where it is
    nowhere true."""
    return np.maximum.reduce(values, axis=None, where=where, initial=-math.inf)  # type: ignore[no-any-return]


def _check_related_cells(target: Field, arrays: Mapping[str, Any], years: np.ndarray | None) -> None:
    """The checks of :func:`check_related` on ``target``, cell by cell: raises naming
    the first offending cell."""
    v = target.valid
    values = np.asarray(arrays[target.name], dtype=np.float64)
    if v.flag is not None:
        flag = np.asarray(arrays[v.flag]) != 0
        if v.flag_lag:  # the value of year y is read with the flag of year y + lag
            flag = np.concatenate([flag[..., v.flag_lag:], np.zeros_like(flag[..., :v.flag_lag])], axis=-1)
        flag = np.broadcast_to(flag, values.shape)
        later = " of the following year" if v.flag_lag == 1 else ""
        kind = "percentages" if v.flag_high == 100 else "proportions"
        bad = np.flatnonzero(flag & (values > v.flag_high))
        if bad.size:
            raise ParameterError(
                f"variable '{target.name}' must be between 0 and {v.flag_high:g} where {v.flag}"
                f"{later} is 1 ({kind}); found {_value(values.flat[bad[0]])} "
                f"at {_where_in(target, values.shape, int(bad[0]), years)}"
            )
        if v.flag_sum is not None:
            axis = target.dims.index(v.flag_sum)
            sums = values.sum(axis=axis)
            bad = np.flatnonzero(flag.any(axis=axis) & (sums > v.flag_high * (1 + SUM_TOLERANCE)))
            if bad.size:
                raise ParameterError(
                    f"variable '{target.name}' must sum to at most {v.flag_high:g} over {v.flag_sum} "
                    f"where {v.flag}{later} is 1 ({kind} of the same people); the sum is "
                    f"{_value(sums.flat[bad[0]])} at "
                    f"{_where_in(_without(target, axis), sums.shape, int(bad[0]), years)}"
                )
    if v.sum_with is not None:
        sums = values + np.asarray(arrays[v.sum_with], dtype=np.float64)
        bad = np.flatnonzero(sums > v.high + SUM_TOLERANCE)
        if bad.size:
            raise ParameterError(
                f"variables '{target.name}' and '{v.sum_with}' must sum to at most {v.high:g} "
                f"(shares of the same people); the sum is {_value(sums.flat[bad[0]])} "
                f"at {_where_in(target, sums.shape, int(bad[0]), years)}"
            )


_WANTED_COORDS: dict[str, np.ndarray] = {
    name: np.asarray(dim.values) for name, dim in DIMS.items() if dim.values is not None
}


def _check_coords(ds: xr.Dataset, indexes: Any = None) -> None:
    variables, sizes, coords = ds.variables, ds.sizes, ds.coords
    if indexes is None:
        indexes = ds.xindexes
    for name, want in _WANTED_COORDS.items():
        var = variables.get(name)
        if var is None or name not in sizes or name not in coords:
            continue
        index = indexes.get(name)
        if isinstance(index, PandasIndex):
            # the labels wanted, read from the index (cheaper than the variable's
            # values); an index is immutable, so one found right once stays right
            labels = index.index
            if labels is _RIGHT_INDEXES.get(name):
                continue
            if labels.tolist() == _WANTED_LABELS[name]:
                _RIGHT_INDEXES[name] = labels
                continue
        got = np.asarray(var.values)
        try:
            # compared as they are: a cast would take 0.5 for stage or age 0
            same = got.shape == want.shape and bool(np.array_equal(got, want))
        except (TypeError, ValueError):  # labels where index numbers belong, and the like
            same = False
        if not same:
            dim = DIMS[name]
            raise ParameterError(
                f"coordinate '{name}' must be {list(dim.values or ())} ({dim.description}), got {got.tolist()}"
            )


_WANTED_LABELS: dict[str, list[Any]] = {name: want.tolist() for name, want in _WANTED_COORDS.items()}
# the index of each dimension last found to hold the labels wanted
_RIGHT_INDEXES: dict[str, Any] = {}


def _read_plainly_valid(
    variables: Mapping[Any, Any], coords: Any, n_years: int
) -> list[np.ndarray] | None:
    """The array of every input of ``ds``, when each is a data variable in the
    dimensions and shape of its field and passes its quick test (:class:`_Quick`): then
    the checks of every input alone find nothing. None when anything is amiss (or a
    variable is stored in another dimension order), for the field-by-field checks to
    find and word. ``variables`` and ``coords``: those of the dataset."""
    smallest, largest = np.minimum.reduce, np.maximum.reduce
    out = []
    for quick, shape in zip(_QUICK.values(), _shapes(n_years)):
        var = variables.get(quick.name)
        if var is None or var.dims != quick.dims or quick.name in coords:
            return None
        values = var.values
        if values.shape != shape:
            return None
        if values.dtype is quick.dtype:
            if not values.ndim:  # a number: compared as one
                if not quick.low <= values.item() <= quick.high:
                    return None
            elif not (quick.low <= smallest(values, None) and largest(values, None) <= quick.high):
                return None
            if quick.extra is not None and not quick.extra(values):
                return None
        elif not quick.test(values):
            return None
        out.append(values)
    return out


@functools.lru_cache(maxsize=8)
def _shapes(n_years: int) -> tuple[tuple[int, ...], ...]:
    """The shape of every input's array for ``n_years`` years."""
    return tuple(
        tuple(n_years if DIMS[d].size is None else DIMS[d].size for d in field.dims)  # type: ignore[misc]
        for field in FIELDS
    )


def _checked_arrays(ds: xr.Dataset) -> tuple[dict[str, np.ndarray], np.ndarray]:
    """Validates ``ds`` (as :func:`validate_parameters`) and returns the values of
    every input in the model's dimension order, keyed by name, and the years."""
    if not isinstance(ds, xr.Dataset):
        raise ParameterError(f"expected an xarray.Dataset, got {type(ds).__name__}")
    variables, coords, indexes = ds.variables, ds.coords, ds.xindexes
    years = _plain_years(variables, coords, indexes)
    if years is None:
        years = _check_years(ds)
    found = _read_plainly_valid(variables, coords, years.size)
    if found is None:  # the checks of each input in turn find the first fault
        arrays = {field.name: _check_field(ds, field) for field in FIELDS}
    else:
        arrays = dict(zip(_NAMES, found))
    _check_coords(ds, indexes)
    for field in _RELATED_TARGETS:
        check_related(field, arrays, years)
    return arrays, years


_NAMES: tuple[str, ...] = tuple(field.name for field in FIELDS)
# the inputs whose checks read other inputs too, in table order
_RELATED_TARGETS: tuple[Field, ...] = tuple(
    f for f in FIELDS if f.valid.flag is not None or f.valid.sum_with is not None
)


def validate_parameters(ds: xr.Dataset) -> None:
    """Raises :class:`ParameterError` with a one-line message when ``ds`` cannot be
    turned into a parameter set: a missing variable or wrong dimensions (naming the
    dimensions expected), or a value outside the valid range of its input
    (:attr:`kestova_tools._schema.Field.valid`: naming the first offending cell by its
    labels and the range)."""
    _checked_arrays(ds)


def _model_array(ds: xr.Dataset, field: Field, copy: bool) -> Any:
    """The value handed to the model: a float64/int32 array in the model's dimension
    order and Fortran order, or a scalar. Without ``copy`` the dataset's own array
    is used when it is already such an array (and writeable); else a copy is made."""
    return _in_model_layout(field, _raw(ds, field), copy)


def _in_model_layout(field: Field, values: np.ndarray, copy: bool) -> Any:
    """:func:`_model_array` of the values of ``field`` in the model's dimension order."""
    if field.is_scalar:
        value = values.item()
        return int(value) if field.kind == "int" else float(value)
    dtype = np.dtype(field.dtype)
    if not copy and values.dtype == dtype and values.flags.f_contiguous and values.flags.writeable:
        # An array that went through pickle carries a rebuilt dtype object, equal to
        # the interpreter's own but not the same object, which the extension (testing
        # dtype identity) refuses: a view with the interpreter's own dtype fixes that.
        return values if values.dtype is dtype else values.view(dtype)
    out = np.array(values, dtype=dtype, order="F", copy=True)
    # A copy of such an array keeps the rebuilt dtype object too.
    return out if out.dtype is dtype else out.view(dtype)


def model_arrays(ds: xr.Dataset, *, copy: bool = True) -> dict[str, Any]:
    """Every input of a (validated) parameter set as the model takes it, keyed by
    name: Fortran-ordered float64/int32 arrays in the model's dimension order, and
    numbers for the scalar inputs.

    With ``copy`` (the default) every array is a fresh copy of its own, which the
    caller may change without touching ``ds``. With ``copy=False`` an array of ``ds``
    that is already in the model's layout (float64 or int32 as its field, Fortran order
    in the field's dimension order, writeable) is returned itself, and only the others
    are copied: changing such an array then changes ``ds`` too.
    """
    return {field.name: _model_array(ds, field, copy) for field in FIELDS}


# the inputs of each group, in the order of its constructor
_GROUP_NAMES: dict[str, tuple[str, ...]] = {
    group: tuple(f.name for f in group_fields(group))
    for group in ("demography", "incidence", "natural_history", "art", "children")
}


def build_parameters(arrays: Mapping[str, Any]) -> kestova.Parameters:
    """The ``kestova.Parameters`` viewing the arrays of :func:`model_arrays` (the
    objects keep them alive; changing an array in place changes what the model reads,
    but for the inputs the extension copies)."""

    def build(group: str, cls: Any) -> Any:
        return cls(*[arrays[name] for name in _GROUP_NAMES[group]])

    options = kestova.Options(
        int(arrays["hts_per_year"]), int(arrays["ts_art_start"]), int(arrays["hAG_15plus"])
    )
    base = kestova.BaseModelParameters(
        options,
        build("demography", kestova.Demography),
        build("incidence", kestova.Incidence),
        build("natural_history", kestova.NaturalHistory),
        build("art", kestova.Art),
    )
    return kestova.Parameters(base, kestova.ChildModelParameters(build("children", kestova.Children)))


def to_parameters(ds: xr.Dataset) -> kestova.Parameters:
    """Validates ``ds`` and builds a ``kestova.Parameters`` on its arrays.

    An array of ``ds`` already in the model's layout (float64 or int32, Fortran order
    in the dimension order of its field, writeable, as :func:`parameter_dataset` and
    :func:`kestova_tools.default_scenario` make them) is viewed as it is, without a
    copy; any other array (another dimension order or dtype, C order as read from a
    file, read-only) is copied into the model's layout first.

    What a caller may rely on: the model objects keep every array they view alive, so
    the result stays valid after ``ds`` is gone. A change made in place to an array of
    ``ds`` afterwards may reach the model (where the array is viewed) or not (where it
    was copied): to change inputs between runs, use :class:`kestova_tools.Projection`,
    or build a new ``Parameters`` from the changed dataset.
    """
    arrays, _ = _checked_arrays(ds)
    viewed: dict[str, Any] = {}
    for quick in _QUICK.values():
        values = arrays[quick.name]
        flags = values.flags
        if values.dtype is quick.dtype and values.ndim and flags.f_contiguous and flags.writeable:
            viewed[quick.name] = values  # in the model's layout: viewed as it is
        else:
            viewed[quick.name] = _in_model_layout(quick.field, values, False)
    return build_parameters(viewed)


def valid_text(field: Field) -> str:
    """The valid values of ``field`` in words, as the checks word them."""
    v = field.valid
    text = f"{v.range_text()}{', a whole number' if v.whole else ''} ({v.what})"
    if v.sums_to_one:
        text += f"; summing to 1 over {v.sums_to_one}"
    if v.flag:
        later = " of the following year" if v.flag_lag else ""
        text += f"; at most {v.flag_high:g} where {v.flag}{later} is 1"
        if v.flag_sum:
            text += f", also summed over {v.flag_sum}"
    if v.sum_with:
        text += f"; with {v.sum_with}, at most {v.high:g}"
    for part in v.parts:
        text += f"; at most {part.high:g} at {part.dim}={', '.join(str(x) for x in part.values)}"
    return text


def field_attrs(field: Field) -> dict[str, Any]:
    """The attributes of the variable of an input: CF long name and units, its group,
    its valid values and, for a flag, its CF flag values and meanings."""
    attrs: dict[str, Any] = {
        "long_name": field.description,
        "units": field.units,
        "group": field.group,
        "description": field.description,
        "valid_values": valid_text(field),
    }
    if field.is_flag:
        attrs["flag_values"] = np.array([0, 1], dtype=np.int32)
        attrs["flag_meanings"] = "no yes"
    return attrs


def parameter_dataset(
    values: Mapping[str, Any], years: np.ndarray | range, attrs: Mapping[str, Any] | None = None
) -> xr.Dataset:
    """A labelled parameter set from plain arrays keyed by field name (each in the
    dimension order of its field; time-indexed arrays with one column per year)."""
    years = np.asarray(years, dtype=np.int32)
    data_vars = {}
    used_dims: set[str] = set()
    for field in FIELDS:
        array = np.asarray(values[field.name])
        if field.is_scalar:
            array = array.reshape(())
        data_vars[field.name] = xr.Variable(
            field.dims, array.astype(field.dtype, order="F"), attrs=field_attrs(field)
        )
        used_dims.update(field.dims)
    dims = tuple(d for d in DIMS if d in used_dims)
    ds = xr.Dataset(data_vars, coords=coords_for(dims, years))
    ds.attrs.update(attrs or {})
    return ds


def from_parameters(params: kestova.Parameters, first_year: int = 1970) -> xr.Dataset:
    """A labelled copy of a ``kestova.Parameters``; time step 0 is ``first_year``.

    The year axis is the shortest time axis of the inputs; arrays larger than the
    model reads are cut to the extents it reads.
    """
    groups = {
        "demography": params.base.demography,
        "incidence": params.base.incidence,
        "natural_history": params.base.natural_history,
        "art": params.base.art,
        "children": params.children.children,
    }
    options = params.base.options
    raw: dict[str, Any] = {
        "hts_per_year": options.hts_per_year,
        "ts_art_start": options.ts_art_start,
        "hAG_15plus": options.hAG_15plus,
    }
    for field in FIELDS:
        if field.group != "options":
            raw[field.name] = getattr(groups[field.group], field.name)
    n_years = min(
        np.shape(raw[f.name])[-1] for f in FIELDS if f.dims and f.dims[-1] == "year"
    )
    values = {}
    for field in FIELDS:
        value = raw[field.name]
        if field.is_scalar:
            values[field.name] = value
            continue
        sizes = [n_years if d == "year" else DIMS[d].size for d in field.dims]
        if np.ndim(value) != len(sizes) or any(
            have < want for have, want in zip(np.shape(value), sizes)
        ):
            raise ParameterError(
                f"{field.group}.{field.name} has extents {list(np.shape(value))}; "
                f"expected dims {_expected_dims(field)}"
            )
        values[field.name] = np.array(value[tuple(slice(0, n) for n in sizes)], copy=True)
    return parameter_dataset(values, range(first_year, first_year + n_years))


def save_parameters(
    ds: xr.Dataset, path: str | os.PathLike[str], *, command: str | None = None
) -> Path:
    """Writes a (valid) parameter set to a NetCDF-4 file and returns its path.

    The file follows the CF conventions as far as they fit: every variable and
    coordinate has ``long_name`` and ``units`` where they apply, and the global
    attributes ``Conventions``, ``title`` (when the set has one), ``source`` and
    ``history``, to which one line naming ``command`` and the kestova version is added.
    The file is written under a temporary name beside ``path`` and renamed into place;
    :class:`kestova_tools._files.OutputError` (an ``OSError``) when it cannot be written.
    """
    validate_parameters(ds)
    out = ds.copy()
    out.attrs = file_attrs(ds.attrs, command or "kestova_tools.save_parameters")
    return write_atomically(
        path, lambda tmp: out.to_netcdf(tmp, engine=NETCDF_ENGINE, encoding=compressed(out))
    )


def load_parameters(path: str | os.PathLike[str]) -> xr.Dataset:
    """Reads and validates a parameter set from a NetCDF-4 file.

    Raises FileNotFoundError for a missing file and :class:`ParameterError` for a file
    that is not NetCDF or does not hold a usable parameter set.
    """
    path = Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"input file not found: {path}")
    try:
        with xr.open_dataset(
            path, engine=NETCDF_ENGINE, decode_times=False, decode_timedelta=False
        ) as opened:
            ds = opened.load()
    except Exception as exc:  # the engines raise OSError, ValueError and others
        reason = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        raise ParameterError(f"{path} is not a readable NetCDF-4 file ({reason})") from exc
    try:
        validate_parameters(ds)
    except ParameterError as exc:
        raise ParameterError(f"{path}: {exc}") from exc
    return ds
