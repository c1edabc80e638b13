"""The default factors of a batch of draws, as plain values.

Nothing here imports NumPy, xarray or dask, so the command line can describe its batch
options (``kestova-run --help``) without loading them. :mod:`kestova_tools.workflows.batch`
builds its :class:`~kestova_tools.workflows.batch.Factor` objects from :data:`DEFAULT_FACTOR_SPECS`.
"""

from __future__ import annotations

from typing import Final

# name: (inputs multiplied, distribution, median, log-sd, description)
DEFAULT_FACTOR_SPECS: Final[dict[str, tuple[tuple[str, ...], str, float, float, str]]] = {
    "incidence_scale": (
        ("total_rate",), "lognormal", 1.0, 0.20,
        "multiplier on the adult incidence rate of every year"),
    "progression_scale": (
        ("cd4_progression",), "lognormal", 1.0, 0.15,
        "multiplier on the CD4 progression rates of untreated adults"),
    "untreated_mortality_scale": (
        ("cd4_mortality",), "lognormal", 1.0, 0.15,
        "multiplier on the HIV mortality of untreated adults"),
    "art_mortality_scale": (
        ("mortality",), "lognormal", 1.0, 0.30,
        "multiplier on the mortality of adults on treatment"),
}
