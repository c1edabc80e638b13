"""The kestova toolkit: a built-in default scenario, parameter sets and results as
labelled ``xarray`` datasets, a real country's parameter set
(:func:`country_scenario`) and its programme numbers (:func:`set_programme`), NetCDF
files, the fast evaluation path
(:class:`Projection`), the natural history implied by a parameter set
(:func:`natural_history`), a summary figure, the calibration of incidence to survey data
(:func:`fit`) and the ``kestova-run`` and ``kestova-fit`` command lines around the
``kestova`` extension module. The toolkit's errors are :class:`KestovaError`, its
warnings :class:`KestovaWarning`.

The names below are imported when first used (``kestova_tools.run`` imports xarray and
the extension then), so that importing the package, or starting the command line,
costs only what is used.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .calibration import Fit, fit, load_fit
    from .calibration.comparison import compare_models
    from .data.parameters import (
        from_parameters,
        load_parameters,
        parameter_dataset,
        save_parameters,
        to_parameters,
        validate_parameters,
    )
    from .data.results import indicators, results_dataset, save_results
    from .errors import KestovaError, KestovaWarning, ParameterError
    from .figures.comparison import comparison_figure, save_comparison_figure
    from .figures.summary import save_summary_figure, summary_figure
    from .inputs.country import country_scenario
    from .inputs.programme import read_programme, set_programme
    from .inputs.scenario import default_scenario
    from .inputs.wpp import countries
    from .inputs.years import select_years
    from .model.projection import Projection
    from .model.run import run
    from .model.transmission import TransmissionInputs
    from .schema import INDICATORS
    from .workflows.compare import compare
    from .workflows.natural_history import natural_history
    from .workflows.scenario_file import read_scenarios
    from .workflows.scenarios import ProjectedBaseline, Scenario, compare_scenarios

# public name: the module that defines it
_WHERE: dict[str, str] = {
    "KestovaError": "errors",
    "KestovaWarning": "errors",
    "ParameterError": "errors",
    "INDICATORS": "schema",
    "Fit": "calibration",
    "Projection": "model.projection",
    "TransmissionInputs": "model.transmission",
    "compare": "workflows.compare",
    "compare_models": "calibration.comparison",
    "comparison_figure": "figures.comparison",
    "countries": "inputs.wpp",
    "country_scenario": "inputs.country",
    "default_scenario": "inputs.scenario",
    "select_years": "inputs.years",
    "set_programme": "inputs.programme",
    "fit": "calibration",
    "from_parameters": "data.parameters",
    "indicators": "data.results",
    "load_fit": "calibration",
    "load_parameters": "data.parameters",
    "natural_history": "workflows.natural_history",
    "Scenario": "workflows.scenarios",
    "ProjectedBaseline": "workflows.scenarios",
    "compare_scenarios": "workflows.scenarios",
    "read_scenarios": "workflows.scenario_file",
    "parameter_dataset": "data.parameters",
    "read_programme": "inputs.programme",
    "results_dataset": "data.results",
    "run": "model.run",
    "save_parameters": "data.parameters",
    "save_results": "data.results",
    "save_comparison_figure": "figures.comparison",
    "save_summary_figure": "figures.summary",
    "summary_figure": "figures.summary",
    "to_parameters": "data.parameters",
    "validate_parameters": "data.parameters",
}

__all__ = [
    "KestovaError",
    "KestovaWarning",
    "ParameterError",
    "INDICATORS",
    "Fit",
    "Projection",
    "TransmissionInputs",
    "compare",
    "compare_models",
    "comparison_figure",
    "countries",
    "country_scenario",
    "default_scenario",
    "fit",
    "from_parameters",
    "indicators",
    "load_fit",
    "load_parameters",
    "natural_history",
    "Scenario",
    "ProjectedBaseline",
    "compare_scenarios",
    "read_scenarios",
    "parameter_dataset",
    "read_programme",
    "results_dataset",
    "run",
    "save_parameters",
    "save_results",
    "save_comparison_figure",
    "save_summary_figure",
    "select_years",
    "set_programme",
    "summary_figure",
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
