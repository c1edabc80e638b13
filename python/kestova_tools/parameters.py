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
from collections.abc import Mapping
from dataclasses import replace
from pathlib import Path
from typing import Any, Final

import numpy as np
import xarray as xr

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
    if _plainly_valid(field, values):
        return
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


def _plainly_valid(field: Field, values: np.ndarray) -> bool:
    """Whether two reductions show ``values`` valid without a cell-by-cell look (the
    usual case, kept cheap for the fast path): finite and inside the range, whole
    numbers already for an int input, and no check of sums or parts."""
    v = field.valid
    if values.size == 0 or values.dtype.kind not in "biuf" or v.sums_to_one or v.parts or v.whole:
        return False
    lo, hi = float(values.min()), float(values.max())
    if not (math.isfinite(lo) and math.isfinite(hi)):
        return False
    if field.kind == "int" and (values.dtype.kind == "f" or lo < _INT32.min or hi > _INT32.max):
        return False
    return (lo > v.low if v.low_open else lo >= v.low) and hi <= v.high


SUM_TOLERANCE: Final = 1e-6  # shares that must add up to 1 may miss it by this much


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


def check_related(
    field: Field, arrays: Mapping[str, Any], years: np.ndarray | None = None
) -> None:
    """The checks that read ``field`` together with other inputs of the set, on arrays
    in the model's dimension order keyed by name (as :func:`model_arrays` makes them):
    an input in the years its flag makes it a proportion or percentage, and a pair of
    shares of the same people. Raises :class:`ParameterError` naming the variable, the
    first offending cell and the range."""
    for target in related_fields(field):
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


def _check_coords(ds: xr.Dataset) -> None:
    variables, sizes = ds.variables, ds.sizes
    for name, want in _WANTED_COORDS.items():
        var = variables.get(name)
        if var is None or name not in sizes or name not in ds.coords:
            continue
        got = np.asarray(var.values)
        try:
            same = got.shape == want.shape and np.array_equal(got.astype(want.dtype), want)
        except (TypeError, ValueError):  # labels where index numbers belong, and the like
            same = False
        if not same:
            dim = DIMS[name]
            raise ParameterError(
                f"coordinate '{name}' must be {list(dim.values or ())} ({dim.description}), got {got.tolist()}"
            )


def validate_parameters(ds: xr.Dataset) -> None:
    """Raises :class:`ParameterError` with a one-line message when ``ds`` cannot be
    turned into a parameter set: a missing variable or wrong dimensions (naming the
    dimensions expected), or a value outside the valid range of its input
    (:attr:`kestova_tools._schema.Field.valid`: naming the first offending cell by its
    labels and the range)."""
    if not isinstance(ds, xr.Dataset):
        raise ParameterError(f"expected an xarray.Dataset, got {type(ds).__name__}")
    years = _check_years(ds)
    arrays = {field.name: _check_field(ds, field) for field in FIELDS}
    _check_coords(ds)
    for field in FIELDS:
        if field.valid.flag is not None or field.valid.sum_with is not None:
            check_related(field, arrays, years)


def _model_array(ds: xr.Dataset, field: Field, copy: bool) -> Any:
    """The value handed to the model: a float64/int32 array in the model's dimension
    order and Fortran order, or a scalar. Without ``copy`` the dataset's own array
    is used when it is already such an array (and writeable); else a copy is made."""
    values = _raw(ds, field)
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


def build_parameters(arrays: Mapping[str, Any]) -> kestova.Parameters:
    """The ``kestova.Parameters`` viewing the arrays of :func:`model_arrays` (the
    objects keep them alive; changing an array in place changes what the model reads,
    but for the inputs the extension copies)."""

    def build(group: str, cls: Any) -> Any:
        return cls(*(arrays[f.name] for f in group_fields(group)))  # type: ignore[arg-type]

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
    validate_parameters(ds)
    return build_parameters(model_arrays(ds, copy=False))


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
