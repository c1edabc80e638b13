"""The toolkit's one NetCDF-4 writer, of every file it writes (results, parameter sets,
batch draws and summaries, fits): plain NumPy arrays with their names, dimensions and
attributes, in the root group and in named groups, written straight through h5py. The
results file of ``kestova-run`` is written from arrays, without xarray; a labelled
dataset is first encoded by xarray's CF conventions (:func:`dataset_variables`).

A NetCDF-4 file is an HDF5 file laid out by a few rules, which this module follows:

* every dimension is an HDF5 dimension scale: the coordinate variable of that name
  (a one-dimensional variable along it), or, for a dimension without one, an empty
  float32 dataset whose ``NAME`` says so; a group uses the dimension of the root group
  of its name and size, and defines the others itself;
* every variable names its dimensions by attaching their scales (``DIMENSION_LIST``)
  and carries their ids (``_Netcdf4Coordinates``); a scale carries its own id
  (``_Netcdf4Dimid``), the ids numbering the dimensions of the whole file in the order
  the variables first use them;
* a dimension of size 0 is unlimited: variables along it can grow, in chunks of the
  size NetCDF-4 writers choose for them (:func:`_growing_chunks`);
* the order of creation of variables and attributes is tracked, which is the order
  readers list them in; text attributes are variable-length UTF-8 strings, text
  variables variable-length UTF-8 string arrays; ``_FillValue`` is an attribute of the
  variable's own type, also set as the dataset's fill value.

Array variables are compressed with zlib (level 4, no shuffle) in the chunks h5py
chooses for their shape (those of a group written uncompressed: contiguous). The
caller gives the attributes in the order they are to
appear (``_FillValue`` first, as a variable's first attribute) and, through the
``coordinates`` attribute, the CF link from a variable to its label coordinates.
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import h5py  # type: ignore[import-untyped]
import numpy as np

if TYPE_CHECKING:
    import xarray as xr

__all__ = ["Variable", "Group", "write_netcdf", "dataset_variables", "dataset_group", "save_datasets",
           "COMPRESSION"]

# zlib level of every array variable (the level of the files written before through
# xarray's encoding, which readers report as the variable's encoding)
COMPRESSION = 4

# the name of the dimension scale of a dimension without a coordinate variable, with
# the dimension's size in ten characters (as NetCDF-4 readers expect it)
_DIMENSION_ONLY = "This is a netCDF dimension but not a netCDF variable.{:10d}"


@dataclass(frozen=True)
class Variable:
    """One variable of a file: its name, dimensions, values (an array of numbers or of
    text, of the shape of the dimensions) and attributes, in the order written."""

    name: str
    dims: tuple[str, ...]
    values: np.ndarray
    attrs: Mapping[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class Group:
    """A group of a file below the root: its name, variables and attributes, and
    whether its array variables are compressed."""

    name: str
    variables: Sequence[Variable]
    attrs: Mapping[str, Any] = field(default_factory=dict)
    compress: bool = True


def _text_or_numbers(values: np.ndarray) -> tuple[np.ndarray, Any]:
    """The array to write and its HDF5 type: text as variable-length UTF-8 strings,
    numbers as they are (in C order, as HDF5 stores them)."""
    if values.dtype.kind in "UO":
        return np.asarray(values, dtype=object), h5py.string_dtype("utf-8")
    if values.dtype.kind == "S":
        return np.char.decode(values, "utf-8").astype(object), h5py.string_dtype("utf-8")
    if values.dtype.kind not in "biuf":
        raise TypeError(f"cannot write values of dtype {values.dtype} to a NetCDF file")
    return np.asarray(values, order="C"), values.dtype  # (ascontiguousarray makes a scalar 1-d)


def _growing_chunks(shape: tuple[int, ...], itemsize: int) -> tuple[int, ...]:
    """The chunks of an array with axes of size 0 (unlimited): 1024 along each of those,
    halved in turn, the unlimited axes first, until a chunk is near a target that grows
    with the size of the fixed axes (8 KiB to 1 MiB), as NetCDF-4 writers choose them."""
    unlimited = np.array([n == 0 for n in shape])
    chunks = np.array([n if n else 1024 for n in shape], dtype=np.float64)
    fixed = float(np.prod(chunks[~unlimited])) * itemsize
    target = min(max(16 * 1024 * 2 ** math.log10(fixed / (1024 * 1024)), 8 * 1024), 1024 * 1024)
    axis = 0
    while True:
        size = float(np.prod(chunks)) * itemsize
        if (size < target or abs(size - target) / target < 0.5) and size < 1024 * 1024:
            break
        if np.prod(chunks) == 1:
            break
        if np.prod(chunks[unlimited]) == 1 or unlimited[axis % len(shape)]:
            chunks[axis % len(shape)] = np.ceil(chunks[axis % len(shape)] / 2.0)
        axis += 1
    return tuple(int(c) for c in chunks)


def _layout(shape: tuple[int, ...], dtype: Any, compress: bool) -> dict[str, Any]:
    """The HDF5 storage options of an array variable of ``shape``: compressed when
    ``compress``; unlimited along its axes of size 0."""
    options: dict[str, Any] = {}
    if not shape:
        return options
    if compress:
        options.update(chunks=True, compression="gzip", compression_opts=COMPRESSION, shuffle=False)
    if 0 in shape:
        options.update(maxshape=tuple(None if n == 0 else n for n in shape),
                       chunks=_growing_chunks(shape, np.dtype(dtype).itemsize))
    return options


def _attribute(value: Any, dtype: Any = None) -> Any:
    """An attribute value as stored: text as a string, numbers as NumPy values (of
    ``dtype`` when given: the ``_FillValue`` of a variable has the variable's type)."""
    if isinstance(value, str):
        return value
    if isinstance(value, bytes):
        return value.decode("utf-8")
    array = np.asarray(value)
    if array.dtype.kind in "UO":
        return [str(v) for v in array.ravel()] if array.ndim else str(array)
    if dtype is not None:
        return np.asarray(array, dtype=dtype).reshape(-1)
    return array if array.ndim else array[()]


def _sizes(variables: Sequence[Variable]) -> dict[str, int]:
    """The size of every dimension the variables use, in the order of first use;
    ValueError for a dimension used with two sizes or a variable named after a
    dimension it does not lie along."""
    sizes: dict[str, int] = {}
    for var in variables:
        if var.values.ndim != len(var.dims):
            raise ValueError(f"variable '{var.name}' has {var.values.ndim} axes for dims {var.dims}")
        for dim, size in zip(var.dims, var.values.shape):
            if sizes.setdefault(dim, size) != size:
                raise ValueError(f"dimension '{dim}' has size {sizes[dim]} and {size}")
    for var in variables:
        if var.name in sizes and var.dims != (var.name,):
            raise ValueError(
                f"variable '{var.name}' lies along {var.dims}, not along the dimension of its name"
            )
    return sizes


def _write_group(
    where: Any, variables: Sequence[Variable], attrs: Mapping[str, Any], compress: bool,
    inherited: Mapping[str, tuple[Any, int, int]], dim_ids: dict[str, int],
) -> dict[str, tuple[Any, int, int]]:
    """Writes ``variables`` and ``attrs`` into the HDF5 group ``where``, the dimensions
    of ``inherited`` (name: scale, size, id) used where a dimension has their name and
    size; returns the dimensions this group defines, with their scales."""
    sizes = _sizes(variables)
    own = [dim for dim, size in sizes.items() if dim not in inherited or inherited[dim][1] != size]
    ids = {dim: inherited[dim][2] for dim in sizes if dim not in own}
    for dim in own:
        ids[dim] = len(dim_ids)
        dim_ids[f"{where.name}/{dim}"] = ids[dim]
    coordinate = {var.name for var in variables if var.dims == (var.name,) and var.name in own}

    scales: dict[str, Any] = {dim: inherited[dim][0] for dim in sizes if dim not in own}
    defined: dict[str, Any] = {}
    for dim in own:
        if dim not in coordinate:
            scale = where.create_dataset(dim, shape=(sizes[dim],), dtype=np.float32, track_order=True,
                                         **_layout((sizes[dim],), np.float32, False))
            scale.make_scale(_DIMENSION_ONLY.format(sizes[dim]))
            scales[dim] = defined[dim] = scale
    datasets = []
    for var in variables:
        values, dtype = _text_or_numbers(var.values)
        options = _layout(values.shape, dtype, compress)
        fill = var.attrs.get("_FillValue")
        if fill is not None:
            options["fillvalue"] = np.asarray(fill, dtype=dtype)
        dataset = where.create_dataset(var.name, data=values, dtype=dtype, track_order=True, **options)
        for key, value in var.attrs.items():
            dataset.attrs[key] = _attribute(value, dtype if key == "_FillValue" else None)
        if var.name in coordinate:
            dataset.make_scale(var.name)
            scales[var.name] = defined[var.name] = dataset
        datasets.append(dataset)
    for dim, scale in defined.items():
        scale.attrs["_Netcdf4Dimid"] = np.int32(ids[dim])
    for var, dataset in zip(variables, datasets):
        for axis, dim in enumerate(var.dims):
            if var.name not in coordinate or dim != var.name:  # a coordinate variable is its dimension's scale
                dataset.dims[axis].attach_scale(scales[dim])
        if var.dims:
            dataset.attrs["_Netcdf4Coordinates"] = np.array([ids[d] for d in var.dims], dtype=np.int32)
    for key, value in attrs.items():
        where.attrs[key] = _attribute(value)
    return {dim: (scale, sizes[dim], ids[dim]) for dim, scale in defined.items()}


def write_netcdf(
    path: str | os.PathLike[str], variables: Sequence[Variable], attrs: Mapping[str, Any],
    groups: Sequence[Group] = (), *, compress: bool = True,
) -> None:
    """Writes ``variables`` (in that order) and the global attributes ``attrs`` to a new
    NetCDF-4 file at ``path`` (replacing any file there), and each of ``groups`` below
    the root. Array variables of the root are compressed unless ``compress`` is false.
    ValueError for a dimension used with two sizes in a group or a variable named after
    a dimension it does not lie along; the OSError of h5py when the file cannot be
    written."""
    from .files import kestova_version

    for group in groups:  # refuse a wrong group before the file is touched
        _sizes(group.variables)
    _sizes(variables)
    memory = _memory_file()
    try:
        f = h5py.File(path, "w", track_order=True)
        try:
            if memory is not None:
                _write_to_memory(f, memory)
            dim_ids: dict[str, int] = {}
            root = _write_group(f, variables, {}, compress, {}, dim_ids)
            for group in groups:
                _write_group(f.create_group(group.name, track_order=True), group.variables, group.attrs,
                             group.compress, root, dim_ids)
            for key, value in attrs.items():
                f.attrs[key] = _attribute(value)
            properties = f"version=2,kestova={kestova_version()},hdf5={h5py.version.hdf5_version},h5py={h5py.__version__}"
            f.attrs["_NCProperties"] = np.bytes_(properties)
        finally:
            f.close()  # the file's objects, then the file: in memory, this cannot fail for want of space
        if memory is not None:
            _copy_out(memory, path)
    finally:
        if memory is not None:
            os.close(memory)


# HDF5 cannot close a file after a failed write: on a full disk its clean-up fails again
# at every object it closes (h5py's objects freed after that crash the process), and the
# file stays open, holding the space of the removed temporary file. So HDF5 writes every
# file into memory (a memfd, behind the descriptor it opened, which receives the very
# bytes the file would), and the bytes are then copied to the file, where a failure is a
# plain OSError ("no space left on device") and nothing of HDF5 is left open.

def _memory_file() -> int | None:
    """A new anonymous file in memory, where the system has them (else None: the
    library then writes the file itself)."""
    create = getattr(os, "memfd_create", None)
    if create is None:
        return None
    try:
        return int(create("kestova-netcdf", getattr(os, "MFD_CLOEXEC", 0)))
    except OSError:
        return None


def _write_to_memory(f: Any, memory: int) -> None:
    """Points the descriptor of the open HDF5 file ``f`` at the file in ``memory``,
    with the bytes HDF5 has written so far (the superblock of a new file)."""
    fd = int(f.id.get_vfd_handle())
    size = os.fstat(fd).st_size
    if size:
        os.write(memory, os.pread(fd, size, 0))
    os.dup2(memory, fd, inheritable=False)


def _copy_out(memory: int, path: str | os.PathLike[str]) -> None:
    """Writes the whole file in ``memory`` to ``path`` (replacing what HDF5 left
    there)."""
    import shutil

    with open(os.dup(memory), "rb", closefd=True) as source, open(path, "wb") as target:
        source.seek(0)
        shutil.copyfileobj(source, target, 1 << 20)


def dataset_variables(ds: xr.Dataset) -> tuple[list[Variable], dict[str, Any]]:
    """The variables of ``ds`` as a NetCDF file holds them, in the dataset's order:
    encoded by xarray's CF conventions (missing values of floating-point variables,
    the ``coordinates`` attribute naming a variable's label coordinates, times and
    booleans as numbers), each ``_FillValue`` first among its attributes. The
    variables' own encodings are not used: every array is written as this module
    writes it. Also returns the global attribute ``coordinates`` naming the
    coordinates that belong to no variable, if any."""
    from xarray import conventions

    plain = ds.copy(deep=False)
    for var in plain.variables.values():
        var.encoding = {}
    variables, linked = conventions.encode_dataset_coordinates(plain)
    variables, _ = conventions.cf_encoder(variables, {})
    out = []
    for name, var in variables.items():
        attrs: dict[str, Any] = dict(var.attrs)
        if "_FillValue" in attrs:
            attrs = {"_FillValue": attrs.pop("_FillValue"), **attrs}
        out.append(Variable(str(name), tuple(str(d) for d in var.dims), np.asarray(var.values), attrs))
    return out, {k: v for k, v in linked.items() if k == "coordinates"}


def dataset_group(name: str, ds: xr.Dataset, *, compress: bool = True) -> Group:
    """The group ``name`` of a file holding ``ds`` (its variables and attributes)."""
    variables, linked = dataset_variables(ds)
    return Group(name, variables, {**ds.attrs, **linked}, compress)


def save_datasets(
    path: str | os.PathLike[str], ds: xr.Dataset, attrs: Mapping[str, Any], groups: Sequence[Group] = (),
) -> Path:
    """Writes ``ds`` with the global attributes ``attrs`` (and ``groups`` below the
    root) to a NetCDF-4 file through a temporary file renamed into place
    (:func:`~kestova_tools.data.files.write_atomically`); returns the path."""
    from .files import write_atomically

    variables, linked = dataset_variables(ds)
    everything = {**attrs, **linked}
    return write_atomically(path, lambda tmp: write_netcdf(tmp, variables, everything, groups))
