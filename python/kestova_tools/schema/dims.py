"""The dimensions of the model's arrays: their names, coordinate values, meanings and
labels, and the coordinate variables built from them.

Every model array gets named dimensions. A dimension has an integer (or, for the
sex and transmission-route axes, a string) coordinate that says what each index
means to the model; several also carry a human-readable label coordinate
(``<dim>_label``) with the conventional meaning of the categories.
"""

from __future__ import annotations

from dataclasses import dataclass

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
