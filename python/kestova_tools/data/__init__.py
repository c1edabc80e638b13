"""Labelled data: parameter sets and results as ``xarray`` datasets, their checks, the
labelled indicators, and the toolkit's files (the NetCDF writer, atomic writes)."""
