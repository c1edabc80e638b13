"""Names, dimensions and coordinates of the labelled parameter set and results.

Every model array gets named dimensions. A dimension has an integer (or, for the
sex and transmission-route axes, a string) coordinate that says what each index
means to the model; several also carry a human-readable label coordinate
(``<dim>_label``) with the conventional meaning of the categories.
"""

from __future__ import annotations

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
            "child CD4 category: of the younger band at ages 0-4, of the older band (0..5) at 5-14"),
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


@dataclass(frozen=True)
class Field:
    """One input of the model: its group, named dimensions, element type and meaning."""

    name: str
    group: Group
    dims: tuple[str, ...]
    kind: Kind
    description: str
    units: str = ""

    @property
    def dtype(self) -> type[np.floating] | type[np.signedinteger]:
        return np.float64 if self.kind == "float" else np.int32

    @property
    def is_scalar(self) -> bool:
        return not self.dims


def _f(name: str, group: Group, dims: tuple[str, ...], desc: str, units: str = "") -> Field:
    return Field(name, group, dims, "float", desc, units)


def _i(name: str, group: Group, dims: tuple[str, ...], desc: str, units: str = "") -> Field:
    return Field(name, group, dims, "int", desc, units)


Y = "year"

# In the constructor order of each group.
FIELDS: tuple[Field, ...] = (
    _i("hts_per_year", "options", (), "sub-steps of the adult HIV model in one year"),
    _i("ts_art_start", "options", (), "time step of the first treatment year (at least 2)"),
    _i("hAG_15plus", "options", (), "number of adult age groups aged 15 and over (66)"),
    # Demography
    _f("base_pop", "demography", ("age", "sex"), "population at the start of the projection", "persons"),
    _f("survival_probability", "demography", ("age_reached", "sex", Y),
       "probability of surviving the year (see age_reached)", "probability"),
    _f("net_migration", "demography", ("age", "sex", Y),
       "net migrants of the year by age at the end of the year", "persons"),
    _f("age_specific_fertility_rate", "demography", ("fertility_age", Y),
       "births per woman per year", "births/woman/year"),
    _f("births_sex_prop", "demography", ("sex", Y), "share of births of each sex", "share"),
    # Incidence
    _f("total_rate", "incidence", (Y,), "HIV incidence among HIV-negative people aged 15-49",
       "per person-year"),
    _f("relative_risk_age", "incidence", ("adult_age", "sex", Y), "relative risk of infection by age"),
    _f("relative_risk_sex", "incidence", (Y,), "female to male incidence rate ratio"),
    # NaturalHistory
    _f("cd4_mortality", "natural_history", ("cd4", "adult_age", "sex"),
       "HIV mortality of untreated adults", "per year"),
    _f("cd4_progression", "natural_history", ("cd4_from", "adult_age", "sex"),
       "rate of moving to the next CD4 stage", "per year"),
    _f("cd4_initial_distribution", "natural_history", ("cd4", "adult_age", "sex"),
       "CD4 stage of new infections", "share"),
    _i("scale_cd4_mortality", "natural_history", (),
       "1: untreated mortality of eligible stages scaled by their untreated share"),
    # Art
    _i("idx_hm_elig", "art", (Y,), "first adult CD4 stage eligible for treatment (7: none)"),
    _f("mortality", "art", ("art_duration", "cd4", "adult_age", "sex"),
       "mortality on treatment by CD4 stage at initiation", "per year"),
    _f("mortaility_time_rate_ratio", "art", ("art_duration", Y),
       "factor on mortality on treatment by year"),
    _f("dropout", "art", (Y,), "rate of stopping treatment", "per year"),
    _f("adults_on_art", "art", ("sex", Y),
       "adults on treatment at the end of the year: a number, or a proportion if flagged"),
    _i("adults_on_art_is_percent", "art", ("sex", Y), "1: adults_on_art is a proportion (0-1)"),
    _f("h_art_stage_dur", "art", ("art_duration",), "mean time in each duration stage", "years"),
    _f("initiation_mortality_weight", "art", (),
       "weight of expected mortality (against eligible numbers) in allocating initiations"),
    # Children
    _f("hc_nosocomial", "children", (Y,), "nosocomial infections of children aged 0-4", "persons"),
    _f("hc1_cd4_dist", "children", ("hc1_cd4",), "CD4 category of new child infections", "share"),
    _f("hc_cd4_transition", "children", ("hc2_cd4", "hc1_cd4"),
       "CD4 category at age 5 of children by their category at age 4", "share"),
    _f("hc1_cd4_mort", "children", ("hc1_cd4", "infection_timing", "hc1_age"),
       "HIV mortality of untreated children aged 0-4", "per year"),
    _f("hc2_cd4_mort", "children", ("hc2_cd4", "infection_timing", "hc2_age"),
       "HIV mortality of untreated children aged 5-14", "per year"),
    _f("hc1_cd4_prog", "children", ("hc1_cd4_from",), "CD4 progression, ages 0-4", "per year"),
    _f("hc2_cd4_prog", "children", ("hc2_cd4_from",), "CD4 progression, ages 5-14", "per year"),
    _f("ctx_effect", "children", (), "reduction of untreated child HIV mortality by cotrimoxazole"),
    _f("ctx_val", "children", (Y,),
       "cotrimoxazole coverage (read for the following year): a number or a proportion"),
    _i("hc_art_elig_age", "children", (Y,), "age below which every child with HIV is eligible"),
    _f("hc_art_elig_cd4", "children", ("child_age", Y),
       "CD4 threshold: category j is eligible when the threshold is below j"),
    _f("hc_art_mort_rr", "children", ("art_duration", "child_age", Y),
       "factor on mortality of children on treatment"),
    _f("hc1_art_mort", "children", ("hc1_cd4", "art_duration", "hc1_age"),
       "mortality on treatment, ages 0-4", "per year"),
    _f("hc2_art_mort", "children", ("hc2_cd4", "art_duration", "hc2_age"),
       "mortality on treatment, ages 5-14", "per year"),
    _i("hc_art_isperc", "children", (Y,), "1: hc_art_val holds proportions"),
    _f("hc_art_val", "children", ("child_art_group", Y),
       "children on treatment: numbers, or proportions if flagged"),
    _f("hc_art_init_dist", "children", ("child_age", Y), "relative weight of each age in initiations"),
    _f("adult_cd4_dist", "children", ("cd4", "hc2_cd4"),
       "adult CD4 stage at 15 of children by their category at 14", "share"),
    _f("fert_mult_by_age", "children", ("fertility_age",),
       "fertility of untreated women with HIV relative to HIV-negative women, by age"),
    _f("fert_mult_off_art", "children", ("cd4",), "fertility factor by CD4 stage, off treatment"),
    _f("fert_mult_on_art", "children", ("fertility_age",), "fertility factor on treatment, by age"),
    _f("total_fertility_rate", "children", (Y,), "total fertility rate", "births/woman"),
    _f("local_adj_factor", "children", (), "factor on every fertility factor of women with HIV"),
    _f("PMTCT", "children", ("pmtct_regimen", Y),
       "mothers on each prevention regimen: numbers, or percentages if flagged"),
    _f("vertical_transmission_rate", "children", ("vt_row", "transmission_route"),
       "transmission without prophylaxis (perinatal probability, breastfeeding rate per month)"),
    _f("PMTCT_transmission_rate", "children", ("pmtct_row", "pmtct_regimen", "transmission_route"),
       "transmission under each regimen (perinatal probability, breastfeeding rate per month)"),
    _f("PMTCT_dropout", "children", ("pmtct_dropout_row", Y), "retention on prevention regimens"),
    _i("PMTCT_input_is_percent", "children", (Y,), "1: PMTCT holds percentages"),
    _f("breastfeeding_duration_art", "children", ("bf_interval", Y),
       "share of children of mothers on regimens 2-6 no longer breastfed", "share"),
    _f("breastfeeding_duration_no_art", "children", ("bf_interval", Y),
       "share of children of untreated mothers no longer breastfed", "share"),
    _f("mat_hiv_births", "children", (Y,), "births to women with HIV, used where mat_prev_input is 1",
       "births"),
    _i("mat_prev_input", "children", (Y,), "1: births to women with HIV and their CD4 are inputs"),
    _f("prop_lt200", "children", (Y,), "share of pregnant women with HIV with CD4 <200 (input mode)"),
    _f("prop_gte350", "children", (Y,), "share of pregnant women with HIV with CD4 >=350 (input mode)"),
    _f("incrate", "children", (Y,), "not read by the model"),
    _i("ctx_val_is_percent", "children", (Y,), "1: ctx_val is a proportion"),
    _i("hc_art_is_age_spec", "children", (Y,), "1: the coarse-group targets drive child initiations"),
    _f("hc_age_coarse", "children", ("child_age",), "coarse age group (1, 2 or 3) of each child age"),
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


def coords_for(dims: tuple[str, ...], years: np.ndarray | None) -> dict[str, tuple[str, object]]:
    """Coordinate variables (and label coordinates) for the given dimensions."""
    coords: dict[str, tuple[str, object]] = {}
    for name in dims:
        dim = DIMS[name]
        if dim.values is None:
            if years is not None:
                coords[name] = (name, np.asarray(years, dtype=np.int32))
            continue
        coords[name] = (name, np.asarray(dim.values))
        if dim.labels is not None:
            coords[f"{name}_label"] = (name, np.asarray(dim.labels))
    return coords
