"""Builds kestova objects from plain arrays keyed "group/field" (the layout of the
reference cases in tests/data/reference)."""

from __future__ import annotations

from pathlib import Path

import numpy as np

import kestova

REFERENCE_DIR = Path(__file__).parent / "data" / "reference"

# Constructor arguments of each parameter group, in order.
GROUP_FIELDS = {
    "demography": (
        "base_pop", "survival_probability", "net_migration",
        "age_specific_fertility_rate", "births_sex_prop",
    ),
    "incidence": ("total_rate", "relative_risk_age", "relative_risk_sex"),
    "natural_history": (
        "cd4_mortality", "cd4_progression", "cd4_initial_distribution", "scale_cd4_mortality",
    ),
    "art": (
        "idx_hm_elig", "mortality", "mortaility_time_rate_ratio", "dropout", "adults_on_art",
        "adults_on_art_is_percent", "h_art_stage_dur", "initiation_mortality_weight",
    ),
    "children": (
        "hc_nosocomial", "hc1_cd4_dist", "hc_cd4_transition", "hc1_cd4_mort", "hc2_cd4_mort",
        "hc1_cd4_prog", "hc2_cd4_prog", "ctx_effect", "ctx_val", "hc_art_elig_age",
        "hc_art_elig_cd4", "hc_art_mort_rr", "hc1_art_mort", "hc2_art_mort", "hc_art_isperc",
        "hc_art_val", "hc_art_init_dist", "adult_cd4_dist", "fert_mult_by_age",
        "fert_mult_off_art", "fert_mult_on_art", "total_fertility_rate", "local_adj_factor",
        "PMTCT", "vertical_transmission_rate", "PMTCT_transmission_rate", "PMTCT_dropout",
        "PMTCT_input_is_percent", "breastfeeding_duration_art",
        "breastfeeding_duration_no_art", "mat_hiv_births", "mat_prev_input", "prop_lt200",
        "prop_gte350", "incrate", "ctx_val_is_percent", "hc_art_is_age_spec", "hc_age_coarse",
    ),
}
INT_SCALARS = {"scale_cd4_mortality"}
FLOAT_SCALARS = {"initiation_mortality_weight", "ctx_effect", "local_adj_factor"}
CLASSES = {
    "demography": kestova.Demography,
    "incidence": kestova.Incidence,
    "natural_history": kestova.NaturalHistory,
    "art": kestova.Art,
    "children": kestova.Children,
}

BASE_STATE_SHAPES = {
    "p_total_pop": (81, 2), "births": (1,), "p_total_pop_natural_deaths": (81, 2),
    "p_hiv_pop": (81, 2), "p_hiv_pop_natural_deaths": (81, 2), "h_hiv_adult": (7, 66, 2),
    "h_art_adult": (3, 7, 66, 2), "h_hiv_deaths_no_art": (7, 66, 2),
    "p_infections": (81, 2), "h_hiv_deaths_art": (3, 7, 66, 2),
    "h_art_initiation": (7, 66, 2), "p_hiv_deaths": (81, 2),
}
CHILD_STATE_SHAPES = {
    "hc1_hiv_pop": (7, 4, 5, 2), "hc2_hiv_pop": (6, 4, 10, 2), "hc1_art_pop": (3, 7, 5, 2),
    "hc2_art_pop": (3, 6, 10, 2), "hc1_noart_aids_deaths": (7, 4, 5, 2),
    "hc2_noart_aids_deaths": (6, 4, 10, 2), "hc1_art_aids_deaths": (3, 7, 5, 2),
    "hc2_art_aids_deaths": (3, 6, 10, 2), "hiv_births": (1,), "hc_art_total": (4,),
    "hc_art_init": (4,), "hc_art_need_init": (7, 4, 15, 2), "ctx_need": (1,),
    "ctx_mean": (1,),
}
STATE_SHAPES = {**BASE_STATE_SHAPES, **CHILD_STATE_SHAPES}


def load_inputs(case: str) -> dict[str, np.ndarray]:
    """The inputs of a reference case as Fortran-ordered arrays keyed "group/field"."""
    with np.load(REFERENCE_DIR / f"{case}.inputs.npz") as z:
        return {k: np.asfortranarray(z[k]) if z[k].ndim else z[k][()] for k in z.files}


def load_outputs(case: str) -> dict[str, np.ndarray]:
    with np.load(REFERENCE_DIR / f"{case}.outputs.npz") as z:
        return {k: z[k] for k in z.files}


def build_parameters(inputs: dict[str, np.ndarray]) -> kestova.Parameters:
    """A Parameters object viewing the given arrays (kept alive by the objects)."""
    groups = {}
    for group, fields in GROUP_FIELDS.items():
        args = []
        for field in fields:
            value = inputs[f"{group}/{field}"]
            if field in INT_SCALARS:
                value = int(value)
            elif field in FLOAT_SCALARS:
                value = float(value)
            args.append(value)
        groups[group] = CLASSES[group](*args)
    options = kestova.Options(
        int(inputs["options/hts_per_year"]),
        int(inputs["options/ts_art_start"]),
        int(inputs["options/hAG_15plus"]),
    )
    base = kestova.BaseModelParameters(
        options, groups["demography"], groups["incidence"], groups["natural_history"],
        groups["art"],
    )
    return kestova.Parameters(base, kestova.ChildModelParameters(groups["children"]))


def zero_state_arrays() -> dict[str, np.ndarray]:
    return {name: np.zeros(shape, order="F") for name, shape in STATE_SHAPES.items()}


def build_state(arrays: dict[str, np.ndarray]) -> kestova.State:
    base = kestova.BaseModelState(**{k: arrays[k] for k in BASE_STATE_SHAPES})
    children = kestova.ChildModelState(**{k: arrays[k] for k in CHILD_STATE_SHAPES})
    return kestova.State(base, children)


def state_arrays_from_result(result: dict[str, np.ndarray], column: int) -> dict[str, np.ndarray]:
    """The 26 state arrays held in one saved column of a run, as fresh Fortran arrays."""
    return {
        name: np.asfortranarray(np.reshape(result[name][..., column], shape, order="F"))
        for name, shape in STATE_SHAPES.items()
    }


def state_at_end_of(params, year: int) -> dict[str, np.ndarray]:
    """The state arrays at the end of `year` in a run of `params`, as fresh Fortran arrays."""
    return state_arrays_from_result(kestova.run_model_cpp(params, year + 1, [year]), 0)


def copy_state(arrays: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """Fresh Fortran-ordered copies of state arrays, for a test to change or project from."""
    return {k: v.copy(order="F") for k, v in arrays.items()}


def project_one_year(params, time_step, curr, next_arrays=None):
    """Projects one year from the arrays `curr` into `next_arrays` (zeros by default); returns
    the next-year arrays."""
    nxt = zero_state_arrays() if next_arrays is None else next_arrays
    kestova.project_single_year_cpp(time_step, params, build_state(curr), build_state(nxt))
    return nxt
