"""The outputs of a run: the state arrays with the dimensions of one saved step, their
meanings, their kinds (stock, flow) and the attributes of each in a results file; the
age bands the model and its indicators speak of; the indicators modellers report.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Final

from ..errors import ArgumentError

# The 26 state arrays of a run, in result order, with the dimensions of one saved step.
STATE_DIMS: dict[str, tuple[str, ...]] = {
    "p_total_pop": ("age", "sex"),
    "births": (),
    "p_total_pop_natural_deaths": ("age", "sex"),
    "p_hiv_pop": ("age", "sex"),
    "p_hiv_pop_natural_deaths": ("age", "sex"),
    "h_hiv_adult": ("cd4", "adult_age", "sex"),
    "h_art_adult": ("art_duration", "cd4", "adult_age", "sex"),
    "h_hiv_deaths_no_art": ("cd4", "adult_age", "sex"),
    "p_infections": ("age", "sex"),
    "h_hiv_deaths_art": ("art_duration", "cd4", "adult_age", "sex"),
    "h_art_initiation": ("cd4", "adult_age", "sex"),
    "p_hiv_deaths": ("age", "sex"),
    "hc1_hiv_pop": ("hc1_cd4", "infection_timing", "hc1_age", "sex"),
    "hc2_hiv_pop": ("hc2_cd4", "infection_timing", "hc2_age", "sex"),
    "hc1_art_pop": ("art_duration", "hc1_cd4", "hc1_age", "sex"),
    "hc2_art_pop": ("art_duration", "hc2_cd4", "hc2_age", "sex"),
    "hc1_noart_aids_deaths": ("hc1_cd4", "infection_timing", "hc1_age", "sex"),
    "hc2_noart_aids_deaths": ("hc2_cd4", "infection_timing", "hc2_age", "sex"),
    "hc1_art_aids_deaths": ("art_duration", "hc1_cd4", "hc1_age", "sex"),
    "hc2_art_aids_deaths": ("art_duration", "hc2_cd4", "hc2_age", "sex"),
    "hiv_births": (),
    "hc_art_total": ("child_art_group",),
    "hc_art_init": ("child_art_group",),
    "hc_art_need_init": ("child_cd4", "infection_timing", "child_age", "sex"),
    "ctx_need": (),
    "ctx_mean": (),
}

STATE_DESCRIPTIONS: dict[str, str] = {
    "p_total_pop": "population, counting the children who died of HIV (stock)",
    "births": "births of the year",
    "p_total_pop_natural_deaths": "deaths from causes other than HIV",
    "p_hiv_pop": "population with HIV, counting the children who died of HIV (stock; not the people living with HIV)",
    "p_hiv_pop_natural_deaths": "deaths of people living with HIV from other causes",
    "h_hiv_adult": "untreated adults living with HIV (stock)",
    "h_art_adult": "adults on treatment by CD4 stage at initiation (stock)",
    "h_hiv_deaths_no_art": "HIV deaths of untreated adults",
    "p_infections": "new HIV infections",
    "h_hiv_deaths_art": "HIV deaths of adults on treatment",
    "h_art_initiation": "adults starting treatment",
    "p_hiv_deaths": "HIV deaths",
    "hc1_hiv_pop": "untreated children aged 0-4 living with HIV (stock)",
    "hc2_hiv_pop": "untreated children aged 5-14 living with HIV (stock)",
    "hc1_art_pop": "children aged 0-4 on treatment (stock)",
    "hc2_art_pop": "children aged 5-14 on treatment (stock)",
    "hc1_noart_aids_deaths": "HIV deaths of untreated children aged 0-4",
    "hc2_noart_aids_deaths": "HIV deaths of untreated children aged 5-14",
    "hc1_art_aids_deaths": "HIV deaths of children aged 0-4 on treatment",
    "hc2_art_aids_deaths": "HIV deaths of children aged 5-14 on treatment",
    "hiv_births": "births to women living with HIV",
    "hc_art_total": "not written by the model (zero)",
    "hc_art_init": "children starting treatment",
    "hc_art_need_init": "untreated children eligible for treatment (stock)",
    "ctx_need": "children needing cotrimoxazole",
    "ctx_mean": "factor on untreated child HIV mortality from cotrimoxazole",
}


# What a reader of an array must know beyond its description: the ``comment`` attribute
# of the array in a results file. HIV deaths at ages 0-14 are counted by the child
# arrays but never subtracted from the population arrays (adult HIV deaths are); the
# children who died stay in them, and age on into the adult ages.
_CHILD_DEATHS_KEPT = (
    "HIV deaths at ages 0-14 are not taken out of this array (adult HIV deaths are): it keeps the "
    "children who died of HIV, and later the adults they would have become, as if alive."
)
STATE_COMMENTS: dict[str, str] = {
    "p_total_pop": f"{_CHILD_DEATHS_KEPT} The living are this array less p_hiv_pop (the HIV-negative "
                   "people) plus the people living with HIV of the stage arrays; the indicator "
                   "total_population is their sum.",
    "p_hiv_pop": (
        f"{_CHILD_DEATHS_KEPT} It is therefore more than the people living with HIV once "
        "children have died of HIV. People living with HIV are the stage arrays: adults h_hiv_adult "
        "+ h_art_adult (by CD4 stage, adult age and sex), children hc1_hiv_pop + hc1_art_pop (ages 0-4) "
        "and hc2_hiv_pop + hc2_art_pop (ages 5-14); their totals are the indicators plhiv, plhiv_adult "
        "and plhiv_child."
    ),
    "hc_art_total": "No step of the model fills this array. Children on treatment are hc1_art_pop + hc2_art_pop "
                    "(the indicator children_on_art).",
}


# The kind of each state array: a stock is a number of people at the end of the year,
# a flow a count of events during the year.
FLOW_STATES = frozenset({
    "births", "p_total_pop_natural_deaths", "p_hiv_pop_natural_deaths", "h_hiv_deaths_no_art",
    "p_infections", "h_hiv_deaths_art", "h_art_initiation", "p_hiv_deaths",
    "hc1_noart_aids_deaths", "hc2_noart_aids_deaths", "hc1_art_aids_deaths", "hc2_art_aids_deaths",
    "hiv_births", "hc_art_init",
})


def state_attrs(name: str) -> dict[str, str]:
    """The attributes of a state array in a results file: long name, units, kind (a
    fresh dictionary of the table's values, made once)."""
    return dict(_STATE_ATTRS[name])


def _state_attrs(name: str) -> dict[str, str]:
    attrs = _described(name)
    if name in STATE_COMMENTS:
        attrs["comment"] = STATE_COMMENTS[name]
    return attrs


def _described(name: str) -> dict[str, str]:
    description = STATE_DESCRIPTIONS[name]
    if name == "ctx_mean":
        return {"long_name": description, "units": "1", "description": description,
                "kind": "factor"}
    if name in FLOW_STATES:
        units = "births per year" if name in ("births", "hiv_births") else "persons per year"
        return {"long_name": f"{description} (flow, during the year)", "units": units,
                "description": description, "kind": "flow", "cell_methods": "year: sum"}
    return {"long_name": description, "units": "persons", "description": description,
            "kind": "stock", "cell_methods": "year: point"}


_STATE_ATTRS: dict[str, dict[str, str]] = {name: _state_attrs(name) for name in STATE_DIMS}


# --- age bands ----------------------------------------------------------------

OPEN_AGE: Final = 80  # the last single age of the model, the open group 80+


@dataclass(frozen=True)
class AgeBand:
    """Single ages ``first`` to ``last``, both included (``last`` = :data:`OPEN_AGE`
    takes in the open group 80+)."""

    first: int
    last: int

    def __post_init__(self) -> None:
        if not 0 <= self.first <= self.last <= OPEN_AGE:
            raise ArgumentError(f"an age band lies within 0-{OPEN_AGE}, first <= last: got {self.first}-{self.last}")

    @property
    def label(self) -> str:
        """``15-49``, or ``15+`` for a band up to the open group."""
        return f"{self.first}+" if self.last == OPEN_AGE else f"{self.first}-{self.last}"

    def index(self, origin: int = 0) -> slice:
        """The band's positions on an axis of single ages starting at age ``origin``."""
        if self.first < origin:
            raise ArgumentError(f"ages {self.label} start below the axis's first age {origin}")
        return slice(self.first - origin, self.last - origin + 1)

    def holds(self, age: int) -> bool:
        return self.first <= age <= self.last


ALL_AGES: Final = AgeBand(0, OPEN_AGE)  # the axis ``age``
CHILDREN: Final = AgeBand(0, 14)  # the child model's ages
ADULTS: Final = AgeBand(15, OPEN_AGE)  # the adult model's ages: the axis ``adult_age``
AGES_15_49: Final = AgeBand(15, 49)  # the band of prevalence and incidence reported, of total_rate
AGES_0_4: Final = AgeBand(0, 4)  # the children whose infections are vertical transmission
AGES_15_24: Final = AgeBand(15, 24)  # young people, as surveys report them
AGES_50_PLUS: Final = AgeBand(50, OPEN_AGE)

# The bands of the indicators by age group: five-year groups 0-4 .. 75-79 and 80+, then
# the broad bands surveys and estimates report.
AGE_GROUPS: Final[tuple[AgeBand, ...]] = (
    tuple(AgeBand(a, a + 4) for a in range(0, OPEN_AGE, 5)) + (AgeBand(OPEN_AGE, OPEN_AGE),)
    + (AGES_15_24, AGES_15_49, AGES_50_PLUS)
)


# --- indicators -----------------------------------------------------------------

# The indicators modellers report, computed from the state arrays by
# kestova_tools.data.indicators, in the order they are returned, stacked and written.
# name: (long name, units)
INDICATORS: Final[dict[str, tuple[str, str]]] = {
    "total_population": ("total population", "persons"),
    "plhiv": ("people living with HIV", "persons"),
    "plhiv_adult": (f"adults ({ADULTS.label}) living with HIV", "persons"),
    "plhiv_child": (f"children ({CHILDREN.label}) living with HIV", "persons"),
    "prevalence_15_49": (f"HIV prevalence, ages {AGES_15_49.label}", "fraction"),
    "new_infections_adult": (f"new HIV infections, adults ({ADULTS.label})", "persons per year"),
    "new_infections_child": (f"new HIV infections, children ({CHILDREN.label})", "persons per year"),
    "incidence_15_49": (f"HIV incidence, ages {AGES_15_49.label}, per HIV-negative person", "per year"),
    "hiv_deaths_adult": (f"HIV deaths, adults ({ADULTS.label})", "persons per year"),
    "hiv_deaths_child": (f"HIV deaths, children ({CHILDREN.label})", "persons per year"),
    "adults_on_art": ("adults on treatment", "persons"),
    "children_on_art": ("children on treatment", "persons"),
    "art_coverage_adult": ("treatment coverage of adults living with HIV", "fraction"),
    "art_coverage_child": ("treatment coverage of children living with HIV", "fraction"),
    "births_to_women_with_hiv": ("births to women living with HIV", "births per year"),
    "vertical_transmission": ("vertical (mother-to-child) transmission rate", "fraction"),
    "cotrimoxazole_need": ("children needing cotrimoxazole", "persons"),
}

FLOW_INDICATORS: Final = (
    "new_infections_adult", "new_infections_child", "incidence_15_49", "hiv_deaths_adult",
    "hiv_deaths_child", "births_to_women_with_hiv", "vertical_transmission", "cotrimoxazole_need",
)


# The indicators by age group and sex (kestova_tools.data.indicators.age_group_arrays),
# in the order they are returned. name: (long name, units)
AGE_GROUP_INDICATORS: Final[dict[str, tuple[str, str]]] = {
    "population": ("population (the living)", "persons"),
    "plhiv": ("people living with HIV", "persons"),
    "prevalence": ("HIV prevalence", "fraction"),
    "new_infections": ("new HIV infections", "persons per year"),
    "incidence": ("HIV incidence per HIV-negative person", "per year"),
    "on_art": ("people on treatment", "persons"),
    "art_coverage": ("treatment coverage of people living with HIV", "fraction"),
}


def age_group_attrs(name: str) -> dict[str, str]:
    """The attributes of indicator ``name`` by age group: ``long_name`` and ``units``."""
    long_name, units = AGE_GROUP_INDICATORS[name]
    return {"long_name": long_name, "units": units}


def indicator_attrs(name: str) -> dict[str, str]:
    """The attributes of indicator ``name`` in a dataset: ``long_name`` and ``units``."""
    long_name, units = INDICATORS[name]
    return {"long_name": long_name, "units": units}
