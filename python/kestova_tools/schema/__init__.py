"""Names, dimensions, units and valid values of every variable: one table for the
inputs (:mod:`.inputs`), one for the dimensions (:mod:`.dims`) and one for the outputs
and indicators (:mod:`.outputs`), from which the checks, the files and their messages
derive; and how numbers are shown in tables and figures (:mod:`.display`)."""

from .dims import (
    ADULT_CD4_LABELS,
    DIM_UNITS,
    DIMS,
    Dim,
    coord_attrs,
    coords_for,
)
from .display import DISPLAYS, Display, display, tick_text
from .estimates import ESTIMATES, FLOW_ESTIMATES, SCENARIO_INDICATORS, estimate_attrs
from .inputs import (
    ANY,
    COUNT,
    COUNT_LIMIT,
    FACTOR,
    FIELDS,
    FIELDS_BY_NAME,
    FLAG,
    PROBABILITY,
    RATE,
    SHARE,
    Field,
    Group,
    Kind,
    Part,
    Valid,
    group_fields,
)
from .outputs import (
    ADULTS,
    AGE_GROUP_INDICATORS,
    AGE_GROUPS,
    AGES_0_4,
    AGES_15_24,
    AGES_15_49,
    AGES_50_PLUS,
    ALL_AGES,
    CHILDREN,
    FLOW_INDICATORS,
    FLOW_STATES,
    INDICATORS,
    OPEN_AGE,
    STATE_COMMENTS,
    STATE_DESCRIPTIONS,
    STATE_DIMS,
    AgeBand,
    age_group_attrs,
    indicator_attrs,
    state_attrs,
)

__all__ = [
    "DISPLAYS", "Display", "display", "tick_text",
    "ADULT_CD4_LABELS", "DIM_UNITS", "DIMS", "Dim", "coord_attrs", "coords_for",
    "ANY", "COUNT", "COUNT_LIMIT", "FACTOR", "FIELDS", "FIELDS_BY_NAME", "FLAG", "PROBABILITY",
    "RATE", "SHARE", "Field", "Group", "Kind", "Part", "Valid", "group_fields",
    "FLOW_INDICATORS", "FLOW_STATES", "INDICATORS", "STATE_COMMENTS", "STATE_DESCRIPTIONS", "STATE_DIMS", "state_attrs",
    "ESTIMATES", "FLOW_ESTIMATES", "SCENARIO_INDICATORS", "estimate_attrs",
    "indicator_attrs", "AgeBand", "OPEN_AGE", "ALL_AGES", "CHILDREN", "ADULTS", "AGES_15_49", "AGES_0_4",
    "AGES_15_24", "AGES_50_PLUS", "AGE_GROUPS", "AGE_GROUP_INDICATORS", "age_group_attrs",
]
