"""A parameter set as an ``xarray.Dataset``: validation, conversion to and from
``kestova.Parameters`` and NetCDF files.

The dataset holds one variable per model input, named after the model field
(``survival_probability``, ``adults_on_art``, ...), with the named dimensions of
:data:`kestova_tools.schema.FIELDS` and a ``year`` axis shared by every
time-indexed input; time step t of the model is ``year[t]``. The three run
options ``hts_per_year``, ``ts_art_start`` and ``hAG_15plus`` are scalar
variables of the same dataset.

Validation checks the dimensions of every variable and every value against the valid
values of its input in the schema (:attr:`kestova_tools.schema.Field.valid`): the
checks of one input alone (:func:`check_values`, also used by the fast path) and those
that read it with another (:func:`check_related`: a flag, a pair of shares). Every
refusal is a one-line :class:`ParameterError` naming the variable, the first offending
cell by its labels and the range.
"""

from __future__ import annotations

import operator
import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Final

import kestova
import numpy as np
import xarray as xr
from xarray.indexes import PandasIndex

from ..errors import ParameterError
from ..schema import DIMS, FIELDS, Field, coords_for
from .checks import (
    _NAMES,
    _QUICK_IN_ORDER,
    _check_related_of_valid,
    _expected_dims,
    _in_model_layout,
    _shapes,
    build_parameters,
    check_related,
    check_values,
    related_fields,  # noqa: F401  (as before: the fast path's checks of a changed input)
)
from .files import file_attrs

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


def compressed(ds: xr.Dataset) -> dict[str, dict[str, Any]]:
    """NetCDF encoding that compresses every array variable."""
    return {str(name): {"zlib": True, "complevel": 4} for name, v in ds.variables.items() if v.ndim}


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


_WANTED_COORDS: dict[str, np.ndarray] = {
    name: np.asarray(dim.values) for name, dim in DIMS.items() if dim.values is not None
}


def _check_coords(ds: xr.Dataset, indexes: Any = None) -> None:
    if indexes is None:
        indexes = ds.xindexes
    # the labels wanted, read from the index (cheaper than the variable's values); an
    # index is immutable, so the indexes found right once stay right, and when they are
    # all the dataset's there is nothing to look up in its views
    found: list[Any] = [getattr(index, "index", None) for index in map(indexes.get, _COORD_NAMES)]
    if _right_indexes:
        right, absent = _right_indexes[0]
        if all(map(operator.is_, found, right)) and not any(map(ds.variables.__contains__, absent)):
            return
    variables, sizes, coords = ds.variables, ds.sizes, ds.coords
    for name, labels in zip(_COORD_NAMES, found):
        var = variables.get(name)
        if var is None or name not in sizes or name not in coords:
            continue
        if isinstance(indexes.get(name), PandasIndex) and labels.tolist() == _WANTED_LABELS[name]:
            continue
        want = _WANTED_COORDS[name]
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
    # kept when every dimension has a pandas index (holding the labels wanted, as just
    # found) or no variable of its name at all
    absent = tuple(name for name in _COORD_NAMES if name not in variables)
    if all(isinstance(indexes.get(name), PandasIndex) for name in _COORD_NAMES if name not in absent):
        _right_indexes[:] = [(found, absent)]


_COORD_NAMES: tuple[str, ...] = tuple(_WANTED_COORDS)
_WANTED_LABELS: dict[str, list[Any]] = {name: want.tolist() for name, want in _WANTED_COORDS.items()}
# the pandas index of every dimension, in the order of _COORD_NAMES, last found to hold
# the labels wanted (None for a dimension without a coordinate), and the dimensions
# without a variable of their name then
_right_indexes: list[tuple[list[Any], tuple[str, ...]]] = []


def _read_plainly_valid(
    variables: Mapping[Any, Any], coords: Any, n_years: int
) -> tuple[list[np.ndarray], bool] | None:
    """The array of every input of ``ds``, when each is a data variable in the
    dimensions and shape of its field and passes its quick test (:class:`_Quick`): then
    the checks of every input alone find nothing. None when anything is amiss (or a
    variable is stored in another dimension order), for the field-by-field checks to
    find and word. ``variables`` and ``coords``: those of the dataset. Also tells whether
    every array but those the model takes by value is in the model's layout (its
    field's dtype, Fortran order, writeable), to be viewed as it is."""
    smallest, largest, ndarray = np.minimum.reduce, np.maximum.reduce, np.ndarray
    out: list[np.ndarray] = []
    viewable = True
    for quick, shape in zip(_QUICK_IN_ORDER, _shapes(n_years)):
        var = variables.get(quick.name)
        if var is None or var.dims != quick.dims or quick.name in coords:
            return None
        values = getattr(var, "_data", None)  # a variable's own array, without its view
        if type(values) is not ndarray:
            values = var.values
        if values.shape != shape:
            return None
        if values.dtype is quick.dtype:
            if not values.ndim:  # a number: compared as one
                if not quick.low <= values.item() <= quick.high:
                    return None
            elif quick.unsigned is None or not largest(values.view(quick.unsigned), None) <= quick.bits_high:
                if not (quick.low <= smallest(values, None) and largest(values, None) <= quick.high):
                    return None
            if quick.extra is not None and not quick.extra(values):
                return None
            if viewable and not quick.by_value:
                flags = values.flags
                viewable = flags.f_contiguous and flags.writeable
        elif not quick.test(values):
            return None
        else:
            viewable = viewable and quick.by_value
        out.append(values)
    return out, viewable


def _checked_arrays(ds: xr.Dataset) -> tuple[dict[str, np.ndarray], np.ndarray, bool]:
    """Validates ``ds`` (as :func:`validate_parameters`) and returns the values of
    every input in the model's dimension order, keyed by name, the years, and whether
    every array but those the model takes by value is in the model's layout (False
    where that was not looked at)."""
    if not isinstance(ds, xr.Dataset):
        raise ParameterError(f"expected an xarray.Dataset, got {type(ds).__name__}")
    # the plain dict and set under the dataset's read-only views of its variables,
    # coordinate names and indexes, where xarray has them (each view is built anew at
    # every access, and looked up through Python methods)
    variables = getattr(ds, "_variables", None)
    coord_names = getattr(ds, "_coord_names", None)
    indexes = getattr(ds, "_indexes", None)
    if not (isinstance(variables, dict) and isinstance(coord_names, set) and isinstance(indexes, dict)):
        variables, coord_names, indexes = ds.variables, ds.coords, ds.xindexes
    years = _plain_years(variables, coord_names, indexes)
    if years is None:
        years = _check_years(ds)
    found = _read_plainly_valid(variables, coord_names, years.size)
    viewable = False
    if found is None:  # the checks of each input in turn find the first fault
        arrays = {field.name: _check_field(ds, field) for field in FIELDS}
    else:
        arrays, viewable = dict(zip(_NAMES, found[0])), found[1]
    _check_coords(ds, indexes)
    _check_related_of_valid(arrays, years)  # every input passed its own checks above
    return arrays, years, viewable


def validate_parameters(ds: xr.Dataset) -> None:
    """Raises :class:`ParameterError` with a one-line message when ``ds`` cannot be
    turned into a parameter set: a missing variable or wrong dimensions (naming the
    dimensions expected), or a value outside the valid range of its input
    (:attr:`kestova_tools.schema.Field.valid`: naming the first offending cell by its
    labels and the range)."""
    _checked_arrays(ds)


def _model_array(ds: xr.Dataset, field: Field, copy: bool) -> Any:
    """The value handed to the model: a float64/int32 array in the model's dimension
    order and Fortran order, or a scalar. Without ``copy`` the dataset's own array
    is used when it is already such an array (and writeable); else a copy is made."""
    return _in_model_layout(field, _raw(ds, field), copy)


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

    Every call validates ``ds`` in full. A call that would build the same objects as the
    call before it (every input viewed is the same array, every input the extension
    copies holds the same values) returns the ``Parameters`` built then, which views
    the same memory: the last one built is kept for that, with the arrays it views.
    """
    arrays, _, viewable = _checked_arrays(ds)
    if not viewable:  # an array to be copied into the model's layout first
        return build_parameters({field.name: _in_model_layout(field, values, False)
                                 for field, values in zip(FIELDS, arrays.values())})  # both in table order
    sources = tuple(arrays.values())
    copied = tuple((sources[i].dtype, sources[i].tobytes()) for i in _COPIED_AT)
    last = _last_built[0] if _last_built else None
    if last is not None and all(map(operator.is_, sources, last[0])) and copied == last[1]:
        return last[2]
    for i in _COPIED_AT:  # numbers, and arrays the extension copies (from any layout)
        arrays[_NAMES[i]] = _in_model_layout(FIELDS[i], sources[i], False)
    params = build_parameters(arrays)
    _last_built[:] = [(sources, copied, params)]
    return params


# where the inputs the model takes by value stand in the table
_COPIED_AT: tuple[int, ...] = tuple(i for i, q in enumerate(_QUICK_IN_ORDER) if q.by_value)

# The last parameter set built by to_parameters from arrays all viewed (but those copied
# by value), with those arrays, each as the object it was (the parameter set keeps them
# alive, so the same object is the same memory), and the dtype and bytes of each input
# copied by value then.
_last_built: list[tuple[tuple[np.ndarray, ...], tuple[tuple[np.dtype, bytes], ...], kestova.Parameters]] = []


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
    :class:`kestova_tools.data.files.OutputError` (an ``OSError``) when it cannot be written.
    """
    from .netcdf import save_datasets

    validate_parameters(ds)
    return save_datasets(path, ds, file_attrs(ds.attrs, command or "kestova_tools.save_parameters"))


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
