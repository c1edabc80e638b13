"""Helpers of the toolkit tests."""

import xarray as xr

# global attributes that writing a file adds (the time of the write among them)
FILE_ATTRS = ("Conventions", "history", "kestova_version")


def without_file_attrs(ds: xr.Dataset) -> xr.Dataset:
    """``ds`` without the global attributes a file write adds."""
    out = ds.copy()
    out.attrs = {k: v for k, v in ds.attrs.items() if k not in FILE_ATTRS}
    return out
