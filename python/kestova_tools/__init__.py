"""The kestova toolkit: a built-in default scenario, parameter sets and results as
labelled ``xarray`` datasets, NetCDF files, the fast evaluation path
(:class:`Projection`), the natural history implied by a parameter set
(:func:`natural_history`), a summary figure and the ``kestova-run`` command line around
the ``kestova`` extension module.

The names below are imported when first used (``kestova_tools.run`` imports xarray and
the extension then), so that importing the package, or starting the command line,
costs only what is used.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .calibration import Fit, fit, load_fit
    from .fast import Projection
    from .natural_history import natural_history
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

# public name: the module that defines it
_WHERE: dict[str, str] = {
    "ParameterError": "parameters",
    "INDICATORS": "results",
    "Fit": "calibration",
    "Projection": "fast",
    "default_scenario": "scenario",
    "fit": "calibration",
    "from_parameters": "parameters",
    "indicators": "results",
    "load_fit": "calibration",
    "load_parameters": "parameters",
    "natural_history": "natural_history",
    "parameter_dataset": "parameters",
    "results_dataset": "results",
    "run": "results",
    "save_parameters": "parameters",
    "save_results": "results",
    "to_parameters": "parameters",
    "validate_parameters": "parameters",
}

__all__ = [
    "ParameterError",
    "INDICATORS",
    "Fit",
    "Projection",
    "default_scenario",
    "fit",
    "from_parameters",
    "indicators",
    "load_fit",
    "load_parameters",
    "natural_history",
    "parameter_dataset",
    "results_dataset",
    "run",
    "save_parameters",
    "save_results",
    "to_parameters",
    "validate_parameters",
]


def __getattr__(name: str) -> Any:
    module = _WHERE.get(name)
    if module is None:
        raise AttributeError(f"module 'kestova_tools' has no attribute '{name}'")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value  # later look-ups go straight to it
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
