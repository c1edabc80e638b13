"""The inputs of the model: one table (:data:`FIELDS`) of their names, groups,
dimensions, element types, meanings, units and valid values, from which the checks, the
files and their messages derive.

Every input (:class:`Field`) has its units ("1" for dimensionless numbers) and its valid
values (:class:`Valid`): a range, and where it applies shares summing to 1, a flag that
makes it a proportion, or a partner whose shares it adds up with.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Literal

import numpy as np

Group = Literal["options", "demography", "incidence", "natural_history", "art", "children"]
Kind = Literal["float", "int"]


COUNT_LIMIT = 1e10  # people: more than the world's population


@dataclass(frozen=True)
class Part:
    """A tighter upper bound for the categories ``values`` of dimension ``dim``."""

    dim: str
    values: tuple[int | str, ...]
    high: float
    what: str


@dataclass(frozen=True)
class Valid:
    """The values of an input that the model can use, and what they are.

    Every value lies in [``low``, ``high``] (``low`` excluded when ``low_open``); with
    ``whole``, only whole numbers. ``sums_to_one``: the values are shares adding up to 1
    over that dimension. ``flag``: an int input of the same set that, where it is
    non-zero, makes the value a proportion or percentage at most ``flag_high`` (read
    ``flag_lag`` years later, on the last axis) and, with ``flag_sum``, makes the values
    add up to at most ``flag_high`` over that dimension. ``sum_with``: another input
    whose values, added cell by cell to these, are at most ``high``. ``parts``: lower
    upper bounds for some categories of one dimension.
    """

    low: float = -math.inf
    high: float = math.inf
    what: str = "any finite number"
    low_open: bool = False
    whole: bool = False
    sums_to_one: str | None = None
    flag: str | None = None
    flag_high: float = 1.0
    flag_lag: int = 0
    flag_sum: str | None = None
    sum_with: str | None = None
    parts: tuple[Part, ...] = ()

    def range_text(self) -> str:
        """The range in words: "between 0 and 1", "at least 0", "above 0", ..."""
        low, high = _number(self.low), _number(self.high)
        if math.isfinite(self.low) and math.isfinite(self.high):
            return f"above {low} and at most {high}" if self.low_open else f"between {low} and {high}"
        if math.isfinite(self.low):
            return f"above {low}" if self.low_open else f"at least {low}"
        if math.isfinite(self.high):
            return f"at most {high}"
        return "finite"

    def contains(self, values: np.ndarray) -> np.ndarray:
        """Elementwise: whether each value lies in the range (and is whole, when asked)."""
        low_ok = values > self.low if self.low_open else values >= self.low
        ok = low_ok & (values <= self.high)
        if self.whole:
            ok &= values == np.round(values)
        return ok


def _number(x: float) -> str:
    return f"{x:g}" if abs(x) < 1e6 or not float(x).is_integer() else f"{x:.0e}"


PROBABILITY = Valid(0.0, 1.0, "a probability")
SHARE = Valid(0.0, 1.0, "a share")
RATE = Valid(0.0, what="a rate")
FACTOR = Valid(0.0, what="a factor")
COUNT = Valid(0.0, COUNT_LIMIT, "a number of people")
FLAG = Valid(0.0, 1.0, "a flag: 0 or 1")
ANY = Valid()


@dataclass(frozen=True)
class Field:
    """One input of the model: its group, named dimensions, element type, meaning, units
    (as in CF files: "1" for dimensionless numbers) and valid values."""

    name: str
    group: Group
    dims: tuple[str, ...]
    kind: Kind
    description: str
    units: str = "1"
    valid: Valid = ANY

    @property
    def dtype(self) -> type[np.floating] | type[np.signedinteger]:
        return np.float64 if self.kind == "float" else np.int32

    @property
    def is_scalar(self) -> bool:
        return not self.dims

    @property
    def is_flag(self) -> bool:
        return self.valid is FLAG


def _f(name: str, group: Group, dims: tuple[str, ...], desc: str, units: str = "1",
       valid: Valid = ANY) -> Field:
    return Field(name, group, dims, "float", desc, units, valid)


def _i(name: str, group: Group, dims: tuple[str, ...], desc: str, units: str = "1",
       valid: Valid = FLAG) -> Field:
    return Field(name, group, dims, "int", desc, units, valid)


# breastfeeding transmission is a rate per month applied to two-month intervals
BREASTFEEDING = Part("transmission_route", ("breastfeeding",), 0.5,
                     "a monthly rate, applied to two-month intervals")

Y = "year"
PER_YEAR = "per year"

# In the constructor order of each group.
FIELDS: tuple[Field, ...] = (
    _i("hts_per_year", "options", (), "sub-steps of the adult HIV model in one year",
       valid=Valid(1, what="a number of sub-steps")),
    _i("ts_art_start", "options", (), "time step of the first treatment year (at least 2)",
       valid=Valid(2, what="treatment reads the target of two years before")),
    _i("hAG_15plus", "options", (), "number of adult age groups aged 15 and over (66)",
       valid=Valid(66, what="the adult age groups")),
    # Demography
    _f("base_pop", "demography", ("age", "sex"), "population at the start of the projection",
       "persons", COUNT),
    _f("survival_probability", "demography", ("age_reached", "sex", Y),
       "probability of surviving the year (see age_reached)", "1", PROBABILITY),
    _f("net_migration", "demography", ("age", "sex", Y),
       "net migrants of the year by age at the end of the year", "persons per year",
       Valid(-COUNT_LIMIT, COUNT_LIMIT, "a number of people")),
    _f("age_specific_fertility_rate", "demography", ("fertility_age", Y),
       "births per woman per year", "births per woman per year", RATE),
    _f("births_sex_prop", "demography", ("sex", Y), "share of births of each sex", "1",
       Valid(0.0, 1.0, "shares", sums_to_one="sex")),
    # Incidence
    _f("total_rate", "incidence", (Y,), "HIV incidence among HIV-negative people aged 15-49",
       PER_YEAR, Valid(0.0, 1.0, "infections per HIV-negative person per year")),
    _f("relative_risk_age", "incidence", ("adult_age", "sex", Y), "relative risk of infection by age",
       "1", Valid(0.0, what="a relative risk")),
    _f("relative_risk_sex", "incidence", (Y,), "female to male incidence rate ratio", "1",
       Valid(0.0, what="a rate ratio")),
    # NaturalHistory
    _f("cd4_mortality", "natural_history", ("cd4", "adult_age", "sex"),
       "HIV mortality of untreated adults", PER_YEAR, RATE),
    _f("cd4_progression", "natural_history", ("cd4_from", "adult_age", "sex"),
       "rate of moving to the next CD4 stage", PER_YEAR, RATE),
    _f("cd4_initial_distribution", "natural_history", ("cd4", "adult_age", "sex"),
       "CD4 stage of new infections", "1", Valid(0.0, 1.0, "shares", sums_to_one="cd4")),
    _i("scale_cd4_mortality", "natural_history", (),
       "1: untreated mortality of eligible stages scaled by their untreated share"),
    # Art
    _i("idx_hm_elig", "art", (Y,), "first adult CD4 stage eligible for treatment (7: none)",
       valid=Valid(0, 7, "a CD4 stage 0-6, or 7 for none")),
    _f("mortality", "art", ("art_duration", "cd4", "adult_age", "sex"),
       "mortality on treatment by CD4 stage at initiation", PER_YEAR, RATE),
    _f("mortaility_time_rate_ratio", "art", ("art_duration", Y),
       "factor on mortality on treatment by year", "1", FACTOR),
    _f("dropout", "art", (Y,), "rate of stopping treatment", PER_YEAR, RATE),
    _f("adults_on_art", "art", ("sex", Y),
       "adults on treatment at the end of the year: a number, or a proportion if flagged", "1",
       Valid(0.0, COUNT_LIMIT, "a number of people", flag="adults_on_art_is_percent")),
    _i("adults_on_art_is_percent", "art", ("sex", Y), "1: adults_on_art is a proportion (0-1)"),
    _f("h_art_stage_dur", "art", ("art_duration",), "mean time in each duration stage", "years",
       Valid(0.0, what="a duration", low_open=True)),
    _f("initiation_mortality_weight", "art", (),
       "weight of expected mortality (against eligible numbers) in allocating initiations", "1",
       Valid(0.0, 1.0, "a weight")),
    # Children
    _f("hc_nosocomial", "children", (Y,), "nosocomial infections of children aged 0-4",
       "persons per year", COUNT),
    _f("hc1_cd4_dist", "children", ("hc1_cd4",), "CD4 category of new child infections", "1",
       Valid(0.0, 1.0, "shares", sums_to_one="hc1_cd4")),
    _f("hc_cd4_transition", "children", ("hc2_cd4", "hc1_cd4"),
       "CD4 category at age 5 of children by their category at age 4", "1",
       Valid(0.0, 1.0, "shares", sums_to_one="hc2_cd4")),
    _f("hc1_cd4_mort", "children", ("hc1_cd4", "infection_timing", "hc1_age"),
       "HIV mortality of untreated children aged 0-4", PER_YEAR, RATE),
    _f("hc2_cd4_mort", "children", ("hc2_cd4", "infection_timing", "hc2_age"),
       "HIV mortality of untreated children aged 5-14", PER_YEAR, RATE),
    _f("hc1_cd4_prog", "children", ("hc1_cd4_from",), "CD4 progression, ages 0-4", PER_YEAR, RATE),
    _f("hc2_cd4_prog", "children", ("hc2_cd4_from",), "CD4 progression, ages 5-14", PER_YEAR, RATE),
    _f("ctx_effect", "children", (), "reduction of untreated child HIV mortality by cotrimoxazole",
       "1", Valid(0.0, 1.0, "a proportional reduction")),
    _f("ctx_val", "children", (Y,),
       "cotrimoxazole coverage (read for the following year): a number or a proportion", "1",
       Valid(0.0, COUNT_LIMIT, "a number of children", flag="ctx_val_is_percent", flag_lag=1)),
    _i("hc_art_elig_age", "children", (Y,), "age below which every child with HIV is eligible",
       "years", Valid(0, 15, "a child age 0-15")),
    _f("hc_art_elig_cd4", "children", ("child_age", Y),
       "CD4 threshold: category j is eligible when the threshold is below j"),
    _f("hc_art_mort_rr", "children", ("art_duration", "child_age", Y),
       "factor on mortality of children on treatment", "1", FACTOR),
    _f("hc1_art_mort", "children", ("hc1_cd4", "art_duration", "hc1_age"),
       "mortality on treatment, ages 0-4", PER_YEAR, RATE),
    _f("hc2_art_mort", "children", ("hc2_cd4", "art_duration", "hc2_age"),
       "mortality on treatment, ages 5-14", PER_YEAR, RATE),
    _i("hc_art_isperc", "children", (Y,), "1: hc_art_val holds proportions"),
    _f("hc_art_val", "children", ("child_art_group", Y),
       "children on treatment: numbers, or proportions if flagged", "1",
       Valid(0.0, COUNT_LIMIT, "a number of children", flag="hc_art_isperc")),
    _f("hc_art_init_dist", "children", ("child_age", Y), "relative weight of each age in initiations",
       "1", Valid(0.0, what="a weight")),
    _f("adult_cd4_dist", "children", ("cd4", "hc2_cd4"),
       "adult CD4 stage at 15 of children by their category at 14", "1",
       Valid(0.0, 1.0, "shares", sums_to_one="cd4")),
    _f("fert_mult_by_age", "children", ("fertility_age",),
       "fertility of untreated women with HIV relative to HIV-negative women, by age", "1", FACTOR),
    _f("fert_mult_off_art", "children", ("cd4",), "fertility factor by CD4 stage, off treatment",
       "1", FACTOR),
    _f("fert_mult_on_art", "children", ("fertility_age",), "fertility factor on treatment, by age",
       "1", FACTOR),
    _f("total_fertility_rate", "children", (Y,), "total fertility rate", "births per woman",
       Valid(0.0, what="births per woman")),
    _f("local_adj_factor", "children", (), "factor on every fertility factor of women with HIV",
       "1", FACTOR),
    _f("PMTCT", "children", ("pmtct_regimen", Y),
       "mothers on each prevention regimen: numbers, or percentages if flagged", "1",
       Valid(0.0, COUNT_LIMIT, "a number of women", flag="PMTCT_input_is_percent", flag_high=100.0,
             flag_sum="pmtct_regimen")),
    _f("vertical_transmission_rate", "children", ("vt_row", "transmission_route"),
       "transmission without prophylaxis (perinatal probability, breastfeeding rate per month)",
       "1", Valid(0.0, 1.0, "a probability (per month for breastfeeding)", parts=(BREASTFEEDING,))),
    _f("PMTCT_transmission_rate", "children", ("pmtct_row", "pmtct_regimen", "transmission_route"),
       "transmission under each regimen (perinatal probability, breastfeeding rate per month)",
       "1", Valid(0.0, 1.0, "a probability (per month for breastfeeding)", parts=(BREASTFEEDING,))),
    _f("PMTCT_dropout", "children", ("pmtct_dropout_row", Y),
       "retention on prevention regimens (rows 0-1 factors, rows 4-5 per month)", "1",
       Valid(0.0, 1.0, "a factor or a monthly probability",
             parts=(Part("pmtct_dropout_row", (4, 5), 0.5,
                         "a monthly rate of leaving, applied to two-month intervals"),))),
    _i("PMTCT_input_is_percent", "children", (Y,), "1: PMTCT holds percentages"),
    _f("breastfeeding_duration_art", "children", ("bf_interval", Y),
       "share of children of mothers on regimens 2-6 no longer breastfed", "1", SHARE),
    _f("breastfeeding_duration_no_art", "children", ("bf_interval", Y),
       "share of children of untreated mothers no longer breastfed", "1", SHARE),
    _f("mat_hiv_births", "children", (Y,), "births to women with HIV, used where mat_prev_input is 1",
       "births per year", Valid(0.0, COUNT_LIMIT, "a number of births")),
    _i("mat_prev_input", "children", (Y,), "1: births to women with HIV and their CD4 are inputs"),
    _f("prop_lt200", "children", (Y,), "share of pregnant women with HIV with CD4 <200 (input mode)",
       "1", Valid(0.0, 1.0, "a share", sum_with="prop_gte350")),
    _f("prop_gte350", "children", (Y,), "share of pregnant women with HIV with CD4 >=350 (input mode)",
       "1", SHARE),
    _f("incrate", "children", (Y,), "not read by the model"),
    _i("ctx_val_is_percent", "children", (Y,), "1: ctx_val is a proportion"),
    _i("hc_art_is_age_spec", "children", (Y,), "1: the coarse-group targets drive child initiations"),
    _f("hc_age_coarse", "children", ("child_age",), "coarse age group (1, 2 or 3) of each child age",
       "1", Valid(1.0, 3.0, "a coarse age group 1, 2 or 3", whole=True)),
)

FIELDS_BY_NAME: dict[str, Field] = {f.name: f for f in FIELDS}


def group_fields(group: Group) -> tuple[Field, ...]:
    return tuple(f for f in FIELDS if f.group == group)
