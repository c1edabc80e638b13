"""Names, dimensions, coordinates, units and valid values of the labelled parameter set
and results: one table that the checks, the files and their messages derive from.

Every model array gets named dimensions. A dimension has an integer (or, for the
sex and transmission-route axes, a string) coordinate that says what each index
means to the model; several also carry a human-readable label coordinate
(``<dim>_label``) with the conventional meaning of the categories. Every input
(:class:`Field`) has its units ("1" for dimensionless numbers) and its valid values
(:class:`Valid`): a range, and where it applies shares summing to 1, a flag that makes
it a proportion, or a partner whose shares it adds up with.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Literal

import numpy as np

ADULT_CD4_LABELS = (">500", "350-499", "250-349", "200-249", "100-199", "50-99", "<50")
CHILD_CD4_PERCENT_LABELS = (">30%", "26-30%", "21-25%", "16-20%", "11-15%", "5-10%", "<5%")
CHILD_CD4_COUNT_LABELS = (">1000", "750-999", "500-749", "350-499", "200-349", "<200")
ART_DURATION_LABELS = ("0-5 months", "6-11 months", "12+ months")
TIMING_LABELS = (
    "perinatal", "breastfeeding 0-6 months", "breastfeeding 6-12 months",
    "breastfeeding 12+ months",
)
PMTCT_REGIMEN_LABELS = (
    "prophylaxis A", "prophylaxis B", "single-dose", "dual", "ART before pregnancy",
    "ART started early in pregnancy", "ART started late in pregnancy",
)
VT_ROW_LABELS = (
    "mother CD4 >=350", "not read", "mother CD4 200-349", "not read", "mother CD4 <200",
    "not read", "not read", "mother infected in pregnancy",
)
PMTCT_ROW_LABELS = ("regimen effect", "not read", "not read", "not read", "regimen effect after delivery")
PMTCT_DROPOUT_LABELS = (
    "coverage factor, ART before pregnancy", "coverage factor, ART early in pregnancy",
    "not read", "not read", "leaving ART per month, months 0-11",
    "leaving ART per month, months 12+",
)
CHILD_ART_GROUP_LABELS = ("all children", "coarse group 1", "coarse group 2", "coarse group 3")


@dataclass(frozen=True)
class Dim:
    """A named dimension: its fixed coordinate values (None for the year axis) and labels."""

    name: str
    values: tuple[int, ...] | tuple[str, ...] | None
    description: str
    labels: tuple[str, ...] | None = None

    @property
    def size(self) -> int | None:
        return None if self.values is None else len(self.values)


def _ints(first: int, count: int, step: int = 1) -> tuple[int, ...]:
    return tuple(range(first, first + step * count, step))


DIMS: dict[str, Dim] = {
    d.name: d
    for d in (
        Dim("year", None, "calendar year of the time step (first year = time step 0)"),
        Dim("age", _ints(0, 81), "single age in completed years; 80 is the open group 80+"),
        Dim(
            "age_reached", _ints(0, 82),
            "0: births of the year; a = 1..80: surviving from age a-1 to a; 81: staying in 80+",
        ),
        Dim("sex", ("male", "female"), "sex"),
        Dim("fertility_age", _ints(15, 35), "single age of the fertility ages 15-49"),
        Dim("adult_age", _ints(15, 66), "adult single age / adult age group, 15..80 (80 = 80+)"),
        Dim("cd4", _ints(0, 7), "adult CD4 stage, 0 least advanced", ADULT_CD4_LABELS),
        Dim("cd4_from", _ints(0, 6), "adult CD4 stage moved out of (to the next stage)",
            ADULT_CD4_LABELS[:6]),
        Dim("art_duration", _ints(0, 3), "treatment-duration stage", ART_DURATION_LABELS),
        Dim("child_age", _ints(0, 15), "child single age 0..14"),
        Dim("hc1_age", _ints(0, 5), "child single age of the younger band 0..4"),
        Dim("hc2_age", _ints(5, 10), "child single age of the older band 5..14"),
        Dim("hc1_cd4", _ints(0, 7), "CD4 category of children aged 0-4, 0 least advanced",
            CHILD_CD4_PERCENT_LABELS),
        Dim("hc2_cd4", _ints(0, 6), "CD4 category of children aged 5-14, 0 least advanced",
            CHILD_CD4_COUNT_LABELS),
        Dim("hc1_cd4_from", _ints(0, 6), "CD4 category (ages 0-4) moved out of",
            CHILD_CD4_PERCENT_LABELS[:6]),
        Dim("hc2_cd4_from", _ints(0, 5), "CD4 category (ages 5-14) moved out of",
            CHILD_CD4_COUNT_LABELS[:5]),
        Dim("child_cd4", _ints(0, 7),
            "child CD4 category: of the younger band at ages 0-4, of the older band (0..5) at 5-14",
            tuple(f"{young} at 0-4, {old} at 5-14" for young, old in
                  zip(CHILD_CD4_PERCENT_LABELS, CHILD_CD4_COUNT_LABELS))
            + (f"{CHILD_CD4_PERCENT_LABELS[6]} at 0-4, not used at 5-14",)),
        Dim("infection_timing", _ints(0, 4), "time of a child's infection", TIMING_LABELS),
        Dim("child_art_group", _ints(0, 4),
            "children on treatment: 0 all, 1..3 the coarse age groups of hc_age_coarse",
            CHILD_ART_GROUP_LABELS),
        Dim("pmtct_regimen", _ints(0, 7), "prevention regimen of the mother", PMTCT_REGIMEN_LABELS),
        Dim("transmission_route", ("perinatal", "breastfeeding"),
            "perinatal (a probability) or breastfeeding (a rate per month)"),
        Dim("vt_row", _ints(0, 8), "row of the untreated transmission table", VT_ROW_LABELS),
        Dim("pmtct_row", _ints(0, 5), "row of the regimen transmission table", PMTCT_ROW_LABELS),
        Dim("pmtct_dropout_row", _ints(0, 6), "row of the regimen retention table",
            PMTCT_DROPOUT_LABELS),
        Dim("bf_interval", _ints(0, 18, 2), "two-month breastfeeding interval, by its first month"),
    )
}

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
    "p_total_pop": "population (stock)",
    "births": "births of the year",
    "p_total_pop_natural_deaths": "deaths from causes other than HIV",
    "p_hiv_pop": "people living with HIV (stock)",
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


# units of the coordinate of a dimension, where it is a quantity
DIM_UNITS: dict[str, str] = {
    "age": "years", "age_reached": "1", "fertility_age": "years", "adult_age": "years",
    "child_age": "years", "hc1_age": "years", "hc2_age": "years", "bf_interval": "months",
}


def coord_attrs(name: str) -> dict[str, str]:
    """CF attributes of the coordinate variable of dimension ``name``."""
    dim = DIMS[name]
    attrs = {"long_name": dim.description}
    if name in DIM_UNITS:
        attrs["units"] = DIM_UNITS[name]
    return attrs


def coords_for(
    dims: tuple[str, ...], years: np.ndarray | None
) -> dict[str, tuple[str, object, dict[str, str]]]:
    """Coordinate variables (and label coordinates) for the given dimensions, with
    their attributes."""
    coords: dict[str, tuple[str, object, dict[str, str]]] = {}
    for name in dims:
        dim = DIMS[name]
        if dim.values is None:
            if years is not None:
                coords[name] = (name, np.asarray(years, dtype=np.int32), coord_attrs(name))
            continue
        coords[name] = (name, np.asarray(dim.values), coord_attrs(name))
        if dim.labels is not None:
            coords[f"{name}_label"] = (
                name, np.asarray(dim.labels), {"long_name": f"label of each {name}: {dim.description}"}
            )
    return coords
