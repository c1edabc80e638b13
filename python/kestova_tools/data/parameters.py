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

import hashlib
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
    _expected_dims,
    _in_model_layout,
    _shapes,
    build_parameters,
    check_related,
    check_set_related,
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
    "inputs_digest",
]

NETCDF_ENGINE: Final = "h5netcdf"

# The global attribute that records the digest of a set's inputs (inputs_digest) when
# the set was made or last written, and the words a title gains once the inputs differ.
DIGEST_ATTR: Final = "inputs_sha256"
EDITED: Final = " (edited)"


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
    if not np.issubdtype(years.dtype, np.number) or (years.dtype.kind not in "iu" and np.any(years != np.round(years))):
        raise ParameterError(f"coordinate 'year' must hold whole years, got {years[:3].tolist()}...")
    if years.size > 1 and np.any(np.diff(years) != 1):
        raise ParameterError("coordinate 'year' must hold consecutive years, one per time step")
    return years.astype(np.int32)


def _raw(var: Any, field: Field) -> np.ndarray:
    """The values of ``var``, the variable of ``field``, as a NumPy array in the model's
    dimension order: the dataset's own array when it is stored in that order, else a
    transposed view. Reads the variable directly, without building a labelled
    ``DataArray``."""
    if var.dims != field.dims:
        var = var.transpose(*field.dims)
    return np.asarray(var.values)


def _check_field(
    variables: Mapping[Any, Any], coords: Any, field: Field, shape: tuple[int, ...], years: np.ndarray
) -> np.ndarray:
    """The values of ``field`` in the model's dimension order, checked
    (:func:`check_values`); ``variables`` and ``coords``: those of the dataset, ``shape``:
    that of the field for its years, ``years``: its years."""
    name = field.name
    var = variables.get(name)
    if var is None or name in coords:
        raise ParameterError(f"variable '{name}' is missing; expected dims {_expected_dims(field)}")
    dims = var.dims
    if dims != field.dims and (len(dims) != len(field.dims) or set(dims) != set(field.dims)):
        got = "(" + ", ".join(map(str, dims)) + ")"
        raise ParameterError(
            f"variable '{name}' has dims {got}; expected dims {_expected_dims(field)}"
        )
    for dim, extent in zip(dims, var.shape) if dims != field.dims or var.shape != shape else ():
        size = DIMS[str(dim)].size
        if size is not None and extent != size:
            raise ParameterError(
                f"variable '{name}': dimension '{dim}' has size {extent}, expected {size}; "
                f"expected dims {_expected_dims(field)}"
            )
    values = _raw(var, field)
    check_values(field, values, years if "year" in field.dims else None)
    return values


_WANTED_COORDS: dict[str, np.ndarray] = {
    name: np.asarray(dim.values) for name, dim in DIMS.items() if dim.values is not None
}
_WANTED_LABELS: dict[str, list[Any]] = {name: want.tolist() for name, want in _WANTED_COORDS.items()}


def _check_coords(ds: xr.Dataset, variables: Mapping[Any, Any], coords: Any) -> None:
    sizes, indexes = ds.sizes, ds.xindexes
    for name, want in _WANTED_COORDS.items():
        var = variables.get(name)
        if var is None or name not in sizes or name not in coords:
            continue
        index = indexes.get(name)
        if isinstance(index, PandasIndex) and index.index.tolist() == _WANTED_LABELS[name]:
            # the labels of the index, as numbers or text (cheaper to read than the
            # variable's values, which go through pandas)
            continue
        got = np.asarray(var.values)
        if not _same_labels(got, want):
            dim = DIMS[name]
            raise ParameterError(
                f"coordinate '{name}' must be {list(dim.values or ())} ({dim.description}), got {got.tolist()}"
            )


def _same_labels(got: np.ndarray, want: np.ndarray) -> bool:
    try:
            # compared as they are: a cast would take 0.5 for stage or age 0
        return got.shape == want.shape and bool(np.array_equal(got, want))
    except (TypeError, ValueError):  # labels where index numbers belong, and the like
        return False


def _checked_arrays(ds: xr.Dataset) -> tuple[dict[str, np.ndarray], np.ndarray]:
    """Validates ``ds`` (as :func:`validate_parameters`) and returns the values of
    every input in the model's dimension order, keyed by name, and the years."""
    if not isinstance(ds, xr.Dataset):
        raise ParameterError(f"expected an xarray.Dataset, got {type(ds).__name__}")
    years = _check_years(ds)
    variables, coords = ds.variables, ds.coords
    arrays = {field.name: _check_field(variables, coords, field, shape, years)
              for field, shape in zip(FIELDS, _shapes(years.size))}
    _check_coords(ds, variables, coords)
    check_set_related(arrays, years)
    return arrays, years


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
    return _in_model_layout(field, _raw(ds.variables[field.name], field), copy)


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

    Every call validates ``ds`` in full and builds new objects.
    """
    return build_parameters(checked_model_arrays(ds, copy=False)[0])


def checked_model_arrays(ds: xr.Dataset, *, copy: bool = True) -> tuple[dict[str, Any], np.ndarray]:
    """Validates ``ds`` (as :func:`validate_parameters`) and returns its
    :func:`model_arrays` (with ``copy`` as there) and its years (int32), reading each
    variable once."""
    arrays, years = _checked_arrays(ds)
    return {field.name: _in_model_layout(field, arrays[field.name], copy) for field in FIELDS}, years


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


def inputs_digest(arrays: Mapping[str, Any], years: Any) -> str:
    """The SHA-256 digest of a set's inputs: every input of ``arrays`` (as
    :func:`model_arrays` gives them) by name, type, shape and values in the model's
    layout, and the years. Two sets have the same digest exactly when a run of either
    projects the same inputs."""
    digest = hashlib.sha256(np.ascontiguousarray(years, dtype=np.int64).tobytes())
    for field in FIELDS:
        value = np.asarray(arrays[field.name], dtype=field.dtype)
        digest.update(f"{field.name}:{value.dtype.str}:{value.shape}".encode())
        digest.update(np.asfortranarray(value).tobytes(order="F"))
    return digest.hexdigest()


def _title_kept_only_if_unchanged(ds: xr.Dataset) -> tuple[dict[str, Any], bool]:
    """The set's attributes with the digest of its inputs as they are, its title marked
    as edited when they differ from the digest it carried; and whether they differ."""
    attrs = dict(ds.attrs)
    digest = inputs_digest(model_arrays(ds, copy=False), ds.variables["year"].values)
    recorded = attrs.get(DIGEST_ATTR)
    changed = recorded is not None and str(recorded) != digest
    title = str(attrs.get("title", ""))
    if changed and title and not title.endswith(EDITED):
        attrs["title"] = title + EDITED
    attrs[DIGEST_ATTR] = digest
    return attrs, changed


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

    A title names the inputs it was given with: the global attribute ``inputs_sha256``
    records the digest of the inputs written (:func:`inputs_digest`). When the set's
    inputs differ from the digest it carries (that of the default scenario as built, or
    of the file it was read from), they were changed since: the title gains
    ``" (edited)"`` (once) and the line added to ``history`` says that the inputs were
    changed.
    """
    from .netcdf import save_datasets

    validate_parameters(ds)
    attrs, changed = _title_kept_only_if_unchanged(ds)
    what = command or "kestova_tools.save_parameters"
    if changed:
        what += ", its inputs changed from those its title was given with"
    return save_datasets(path, ds, file_attrs(attrs, what))


# the most memory the variables of a parameter file may take once read: a set of a
# century of years takes under 1 MB, so this stops only a file whose sizes are absurd
# (a few bytes on disk can declare gigabytes of fill values)
MAX_INPUT_BYTES: Final = 256 * 1024 * 1024

_INPUT_NAMES: Final = frozenset(field.name for field in FIELDS)


def _unused(ds: xr.Dataset) -> list[str]:
    """The variables of ``ds`` that are no part of a parameter set: data variables that
    are no input, and coordinates along a dimension of none of the inputs."""
    inputs = [name for name in ds.data_vars if name in _INPUT_NAMES]
    dims = {"year"}.union(*(ds.variables[name].dims for name in inputs))
    return [str(name) for name, var in ds.variables.items()
            if (name not in ds.coords and name not in _INPUT_NAMES)
            or (name in ds.coords and not dims.issuperset(var.dims))]


def load_parameters(path: str | os.PathLike[str]) -> xr.Dataset:
    """Reads and validates a parameter set from a NetCDF-4 file.

    Only the inputs and the coordinates along their dimensions are read; other
    variables of the file are left out of the set, never read. Raises FileNotFoundError for a
    missing file and :class:`ParameterError` for a path that is not a readable file (a
    directory, a FIFO, a device), a file that is not NetCDF, one whose inputs would take
    more than :data:`MAX_INPUT_BYTES` of memory, or one that does not hold a usable
    parameter set.
    """
    from .files import input_problem

    path = Path(path)
    problem = input_problem(path)
    if problem == "not found":
        raise FileNotFoundError(f"input file not found: {path}")
    if problem is not None:
        raise ParameterError(f"input file {path} {problem}")
    try:
        with xr.open_dataset(
            path, engine=NETCDF_ENGINE, decode_times=False, decode_timedelta=False
        ) as opened:
            used = opened.drop_vars(_unused(opened))
            _check_allocation(path, used)
            ds = used.load()
    except ParameterError:
        raise
    except Exception as exc:  # the engines raise OSError, ValueError and others
        reason = str(exc).splitlines()[0] if str(exc) else type(exc).__name__
        raise ParameterError(f"{path} is not a readable NetCDF-4 file ({reason})") from exc
    try:
        validate_parameters(ds)
    except ParameterError as exc:
        raise ParameterError(f"{path}: {exc}") from exc
    if "title" in ds.attrs and DIGEST_ATTR in ds.attrs:
        # inputs changed by another writer since save_parameters wrote them: the title
        # says so (the recorded digest is kept, for the history of the next save)
        ds.attrs["title"] = _title_kept_only_if_unchanged(ds)[0]["title"]
    return ds


def _check_allocation(path: Path, ds: xr.Dataset) -> None:
    """Refuses a file whose variables in ``ds`` would take more than
    :data:`MAX_INPUT_BYTES` once read, naming the largest, before any is read."""
    sizes = {str(name): int(var.size) * var.dtype.itemsize for name, var in ds.variables.items()}
    if sum(sizes.values()) > MAX_INPUT_BYTES:
        largest = max(sizes, key=sizes.__getitem__)
        shape = " x ".join(f"{dim} {n}" for dim, n in ds.variables[largest].sizes.items())
        raise ParameterError(
            f"{path}: its inputs would take {sum(sizes.values()) / 2**20:,.0f} MiB of memory, more than the "
            f"{MAX_INPUT_BYTES // 2**20} MiB a parameter set may; the largest is '{largest}' ({shape})"
        )
