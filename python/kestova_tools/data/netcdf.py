"""The NetCDF-4 writer of the toolkit's results files: plain NumPy arrays with their names,
dimensions and attributes, written straight through h5py, without xarray.

A NetCDF-4 file is an HDF5 file laid out by a few rules, which this module follows:

* every dimension is an HDF5 dimension scale: the coordinate variable of that name
  (a one-dimensional variable along it), or, for a dimension without one, an empty
  float32 dataset whose ``NAME`` says so;
* every variable names its dimensions by attaching their scales (``DIMENSION_LIST``)
  and carries their ids (``_Netcdf4Coordinates``); a scale carries its own id
  (``_Netcdf4Dimid``), the ids numbering the dimensions in the order the variables
  first use them;
* the order of creation of variables and attributes is tracked, which is the order
  readers list them in; text attributes are variable-length UTF-8 strings, text
  variables variable-length UTF-8 string arrays; ``_FillValue`` is an attribute of the
  variable's own type, also set as the dataset's fill value.

Array variables are compressed with zlib (level 4, no shuffle) in the chunks h5py
chooses for their shape. The caller gives the attributes in the order they are to
appear (``_FillValue`` first, as a variable's first attribute) and, through the
``coordinates`` attribute, the CF link from a variable to its label coordinates.
"""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import h5py  # type: ignore[import-untyped]
import numpy as np

__all__ = ["Variable", "write_netcdf", "COMPRESSION"]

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


def _text_or_numbers(values: np.ndarray) -> tuple[np.ndarray, Any]:
    """The array to write and its HDF5 type: text as variable-length UTF-8 strings,
    numbers as they are (in C order, as HDF5 stores them)."""
    if values.dtype.kind in "UO":
        return np.asarray(values, dtype=object), h5py.string_dtype("utf-8")
    if values.dtype.kind == "S":
        return np.char.decode(values, "utf-8").astype(object), h5py.string_dtype("utf-8")
    if values.dtype.kind not in "biuf":
        raise TypeError(f"cannot write values of dtype {values.dtype} to a NetCDF file")
    return np.ascontiguousarray(values), values.dtype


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


def write_netcdf(
    path: str | os.PathLike[str], variables: Sequence[Variable], attrs: Mapping[str, Any]
) -> None:
    """Writes ``variables`` (in that order) and the global attributes ``attrs`` to a new
    NetCDF-4 file at ``path`` (replacing any file there). ValueError for a dimension
    used with two sizes or a variable named after a dimension it does not lie along;
    the OSError of h5py when the file cannot be written."""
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
    dim_ids = {dim: i for i, dim in enumerate(sizes)}
    coordinate = {var.name for var in variables if var.dims == (var.name,)}

    from .files import kestova_version

    with h5py.File(path, "w", track_order=True) as f:
        scales: dict[str, h5py.Dataset] = {}
        for dim, size in sizes.items():
            if dim not in coordinate:
                scale = f.create_dataset(dim, shape=(size,), dtype=np.float32, track_order=True)
                scale.make_scale(_DIMENSION_ONLY.format(size))
                scales[dim] = scale
        datasets = []
        for var in variables:
            values, dtype = _text_or_numbers(var.values)
            options: dict[str, Any] = {}
            if values.ndim:
                options.update(chunks=True, compression="gzip", compression_opts=COMPRESSION, shuffle=False)
            fill = var.attrs.get("_FillValue")
            if fill is not None:
                options["fillvalue"] = np.asarray(fill, dtype=dtype)
            dataset = f.create_dataset(var.name, data=values, dtype=dtype, track_order=True, **options)
            for key, value in var.attrs.items():
                dataset.attrs[key] = _attribute(value, dtype if key == "_FillValue" else None)
            if var.name in coordinate:
                dataset.make_scale(var.name)
                scales[var.name] = dataset
            datasets.append(dataset)
        for dim, scale in scales.items():
            scale.attrs["_Netcdf4Dimid"] = np.int32(dim_ids[dim])
        for var, dataset in zip(variables, datasets):
            for axis, dim in enumerate(var.dims):
                if dim != var.name:  # a coordinate variable is its dimension's scale
                    dataset.dims[axis].attach_scale(scales[dim])
            dataset.attrs["_Netcdf4Coordinates"] = np.array([dim_ids[d] for d in var.dims], dtype=np.int32)
        for key, value in attrs.items():
            f.attrs[key] = _attribute(value)
        properties = f"version=2,kestova={kestova_version()},hdf5={h5py.version.hdf5_version},h5py={h5py.__version__}"
        f.attrs["_NCProperties"] = np.bytes_(properties)
