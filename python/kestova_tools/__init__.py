"""The kestova toolkit: a built-in default scenario, parameter sets and results as
labelled ``xarray`` datasets, NetCDF files, a summary figure and the ``kestova-run``
command line around the ``kestova`` extension module."""

from .parameters import (
    ParameterError,
    from_parameters,
    load_parameters,
    parameter_dataset,
    save_parameters,
    to_parameters,
    validate_parameters,
)
from .results import INDICATORS, indicators, results_dataset, run, save_results
from .scenario import default_scenario

__all__ = [
    "ParameterError",
    "INDICATORS",
    "default_scenario",
    "from_parameters",
    "indicators",
    "load_parameters",
    "parameter_dataset",
    "results_dataset",
    "run",
    "save_parameters",
    "save_results",
    "to_parameters",
    "validate_parameters",
]
