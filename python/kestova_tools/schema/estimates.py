"""The estimates a national programme publishes every year: their names, meanings and
units. Where an estimate is also an indicator of :data:`.outputs.INDICATORS` it keeps
that indicator's name and meaning."""

from __future__ import annotations

from typing import Final

from .outputs import AGES_15_24, INDICATORS

_NEW: dict[str, tuple[str, str]] = {
    "prevalence_all_ages": ("HIV prevalence, all ages", "fraction"),
    "prevalence_15_24_male": (f"HIV prevalence, males aged {AGES_15_24.label}", "fraction"),
    "prevalence_15_24_female": (f"HIV prevalence, females aged {AGES_15_24.label}", "fraction"),
    "new_infections": ("new HIV infections, all ages", "persons per year"),
    "hiv_deaths": ("HIV deaths, all ages", "persons per year"),
}

# name: (long name, units), in the order of the estimates table
ESTIMATES: Final[dict[str, tuple[str, str]]] = {
    name: INDICATORS[name] if name in INDICATORS else _NEW[name]
    for name in (
        "total_population",
        "plhiv", "plhiv_adult", "plhiv_child",
        "prevalence_15_49", "prevalence_all_ages", "prevalence_15_24_male", "prevalence_15_24_female",
        "incidence_15_49",
        "new_infections", "new_infections_adult", "new_infections_child",
        "hiv_deaths", "hiv_deaths_adult", "hiv_deaths_child",
        "adults_on_art", "children_on_art", "art_coverage_adult", "art_coverage_child",
        "vertical_transmission",
    )
}

# the key indicators of a comparison of scenarios (kestova_tools.workflows.scenarios)
SCENARIO_INDICATORS: Final = (
    "new_infections", "hiv_deaths", "plhiv", "adults_on_art", "children_on_art", "prevalence_15_49",
    "art_coverage_adult",
)

# the estimates that count events of the year (missing in the initial state)
FLOW_ESTIMATES: Final = frozenset({
    "incidence_15_49", "new_infections", "new_infections_adult", "new_infections_child",
    "hiv_deaths", "hiv_deaths_adult", "hiv_deaths_child", "vertical_transmission",
})

def estimate_attrs(name: str) -> dict[str, str]:
    """``long_name`` and ``units`` of estimate ``name``."""
    long_name, units = ESTIMATES[name]
    return {"long_name": long_name, "units": units}
